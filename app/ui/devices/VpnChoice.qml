import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One row of the VPN mode card: a radio mark (a ring while pending) and the label; inert
// without a tap action.
AbstractButton {
    id: root
    property string label
    property bool selected: false
    property bool pending: false
    property bool inert: false
    implicitHeight: 34
    enabled: !inert
    background: Rectangle { radius: 8; color: Theme.tint(Theme.accent, root.pressed ? 0.10 : 0) }
    Item {
        anchors.fill: parent
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 4; spacing: 10
            Item {
                width: 18; height: 18
                BusyIndicator { anchors.fill: parent; visible: root.pending; running: visible }
                Rectangle {
                    visible: !root.pending
                    anchors.fill: parent; radius: 9
                    color: Theme.transparent
                    border.width: 2
                    border.color: root.selected ? Theme.accent : Theme.textMuted
                    Rectangle { visible: root.selected; anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: Theme.accent }
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                color: Theme.textPrimary
                font.pixelSize: 13
                font.weight: root.selected || root.pending ? Font.DemiBold : Font.Normal
            }
        }
    }
}
