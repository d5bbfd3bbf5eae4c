import QtQuick
import Torvane.Kit

// An account allowed on a share, with its remove button; `outlined` for the own devices.
Rectangle {
    id: root
    property string label
    property bool removable: true
    signal removeClicked()
    implicitWidth: row.implicitWidth + 16; implicitHeight: 22; radius: 11
    color: removable ? Theme.tint(Theme.accent, 0.08) : Theme.transparent
    border.color: removable ? Theme.tint(Theme.accent, 0.35) : Theme.line2; border.width: 1
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 3
        Text { text: root.label; color: Theme.textSecondary; font.pointSize: 11.5 * 0.75; anchors.verticalCenter: parent.verticalCenter }
        QoIcon {
            objectName: "pillRemove"
            visible: root.removable
            name: "close"; width: 12; height: 12; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter
            MouseArea { anchors.fill: parent; anchors.margins: -4; onClicked: root.removeClicked() }
        }
    }
}
