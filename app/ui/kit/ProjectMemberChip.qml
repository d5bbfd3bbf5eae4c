import QtQuick
import Torvane.Kit

// A member-count badge: the group icon and, above 0, the count.
Item {
    id: root
    property int count: 0
    implicitWidth: chip.width + 5
    implicitHeight: chip.height
    Rectangle {
        id: chip
        color: Theme.accent; radius: 4
        width: 4 + icon.width + (root.count > 0 ? 3 + num.implicitWidth : 0) + (root.count < 1 ? 4 : 6)
        height: Math.max(icon.height, num.implicitHeight) + 2
        QoIcon { id: icon; x: 4; anchors.verticalCenter: parent.verticalCenter; width: 13; height: 13; name: "group"; color: Theme.onAccent }
        Text {
            id: num
            visible: root.count > 0
            x: icon.x + icon.width + 3; anchors.verticalCenter: parent.verticalCenter
            text: root.count; color: Theme.onAccent
            font.family: Theme.headingFamily; font.pixelSize: 11; font.weight: Font.Bold
            lineHeight: 1.25
        }
    }
}
