import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Shell

// One drawer row: icon, label and the "Soon" badge of coming features.
AbstractButton {
    id: root
    property string iconName
    property string label
    property bool selected: false
    property bool soon: false
    implicitHeight: 46
    enabled: !soon
    opacity: soon ? 0.45 : 1
    background: Rectangle {
        color: root.selected ? Theme.tint(Theme.accent, 0.08) : Theme.transparent
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Item {
        anchors.fill: parent
        Row {
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            QoIcon { width: 20; height: 20; name: root.iconName; color: root.selected ? Theme.accent : Theme.textSecondary }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                color: root.selected ? Theme.textPrimary : Theme.textSecondary
                font.pointSize: 14.5 * 0.75
                font.weight: root.selected ? Font.Bold : Font.Medium
            }
            Rectangle {
                visible: root.soon
                anchors.verticalCenter: parent.verticalCenter
                width: badge.implicitWidth + 10; height: 17; radius: 8
                color: Theme.transparent
                border.color: Theme.line2
                Text { id: badge; anchors.centerIn: parent; text: ShellTexts.t("soon"); color: Theme.textMuted; font.pointSize: 10.5 * 0.75; font.bold: true }
            }
        }
    }
}
