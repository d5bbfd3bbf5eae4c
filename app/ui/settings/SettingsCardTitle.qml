import QtQuick
import Torvane.Kit

// A card's heading: its icon and title.
Row {
    id: root
    property string iconName: ""
    property string title: ""
    spacing: 8
    QoIcon { name: root.iconName; width: 18; height: 18; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        color: Theme.textPrimary
        font.family: Theme.headingFamily
        font.pixelSize: 15; font.bold: true
    }
}
