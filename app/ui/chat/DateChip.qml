import QtQuick
import Torvane.Kit

// The day's label above its first message: Today, Yesterday or the date.
Item {
    id: root
    property string label
    implicitHeight: 30
    Rectangle {
        anchors.centerIn: parent
        width: text.implicitWidth + 20
        height: text.implicitHeight + 6
        radius: height / 2
        color: Theme.dateChipFill
        Text {
            id: text
            anchors.centerIn: parent
            text: root.label
            color: Theme.onAccent
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
    }
}
