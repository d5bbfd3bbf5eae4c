import QtQuick
import Torvane.Kit

// One theme choice: its miniature, a radio mark with its name, and its description.
Rectangle {
    id: root
    property var pal: ({})
    property string label: ""
    property string description: ""
    property bool current: false
    signal picked()
    implicitHeight: col.implicitHeight + 20
    radius: 10
    color: "transparent"
    border.width: current ? 2 : 1
    border.color: current ? Theme.accent : Theme.cardBorder
    Column {
        id: col
        x: 10; y: 10
        width: root.width - 20
        spacing: 8
        ThemeMiniShell { width: parent.width; pal: root.pal }
        Row {
            width: parent.width
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 14; height: 14; radius: 7
                color: "transparent"
                border.width: 1.5
                border.color: root.current ? Theme.accent : Theme.textMuted
                Rectangle {
                    visible: root.current
                    anchors.centerIn: parent
                    width: 7; height: 7; radius: 3.5
                    color: Theme.accent
                }
            }
            Text {
                width: parent.width - 20
                text: root.label
                elide: Text.ElideRight
                color: root.current ? Theme.accent : Theme.textPrimary
                font.pixelSize: 13; font.weight: Font.DemiBold
            }
        }
        Text {
            width: parent.width
            text: root.description
            wrapMode: Text.Wrap
            color: Theme.textMuted
            font.pixelSize: 11
        }
    }
    MouseArea {
        anchors.fill: parent
        QoHandCursor {}
        onClicked: root.picked()
    }
}
