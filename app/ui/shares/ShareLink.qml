import QtQuick
import Torvane.Kit

// A small text link with an optional icon.
Item {
    id: root
    property string label
    property string iconName: ""
    property color color: Theme.accent
    signal clicked()
    implicitWidth: row.implicitWidth + 8; implicitHeight: 26
    opacity: enabled ? 1 : 0.45
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        QoIcon { visible: root.iconName !== ""; name: root.iconName !== "" ? root.iconName : "folder"; width: 14; height: 14; color: root.color; anchors.verticalCenter: parent.verticalCenter }
        Text { text: root.label; color: root.color; font.pointSize: 12.5 * 0.75; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
    }
    MouseArea { anchors.fill: parent; enabled: root.enabled; onClicked: root.clicked() }
}
