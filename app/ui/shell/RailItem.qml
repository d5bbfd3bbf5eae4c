import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Shell

// One rail item: icon, and the label when the rail is expanded (its tooltip when collapsed).
AbstractButton {
    id: root
    property string iconName
    property string label
    property bool selected: false
    property bool soon: false
    property bool collapsed: true
    implicitHeight: 36
    hoverEnabled: true
    enabled: !soon
    opacity: soon ? 0.45 : 1
    ToolTip.visible: collapsed && hovered && label !== ""
    ToolTip.text: label
    ToolTip.delay: 300
    background: Rectangle {
        radius: 10
        color: root.selected ? Theme.tint(Theme.accent, 0.14) : Theme.transparent
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Item {
        anchors.fill: parent
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: root.collapsed ? (parent.width - 18) / 2 : 10
            spacing: 11
            height: 18
            QoIcon {
                width: 18; height: 18
                name: root.iconName
                color: root.selected ? Theme.accent : Theme.textMuted
            }
            Text {
                visible: !root.collapsed
                width: Math.min(implicitWidth, root.width - 60)
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                elide: Text.ElideRight
                color: root.selected ? Theme.textPrimary : Theme.textSecondary
                font.pointSize: 13.5 * 0.75
                font.weight: root.selected ? Font.Bold : Font.Medium
            }
            Rectangle {
                visible: root.soon && !root.collapsed
                anchors.verticalCenter: parent.verticalCenter
                width: soonText.implicitWidth + 8; height: 15; radius: 7
                color: Theme.transparent
                border.color: Theme.line2
                Text { id: soonText; anchors.centerIn: parent; text: ShellTexts.t("soon"); color: Theme.textMuted; font.pointSize: 9.5 * 0.75; font.bold: true }
            }
        }
    }
}
