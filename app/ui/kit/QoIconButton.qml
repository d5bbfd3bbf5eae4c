import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A round icon button with an optional tooltip.
AbstractButton {
    id: root
    property string iconName
    property string tip: ""
    property color ink: Theme.textSecondary
    property real iconSize: 20
    implicitWidth: 36; implicitHeight: 36
    hoverEnabled: true
    ToolTip.visible: tip !== "" && hovered
    ToolTip.text: tip
    background: Rectangle {
        radius: width / 2
        color: Theme.tint(Theme.textPrimary, root.pressed ? 0.12 : root.hovered ? 0.06 : 0)
    }
    Item {
        anchors.fill: parent
        QoIcon {
            anchors.centerIn: parent
            width: root.iconSize; height: root.iconSize
            name: root.iconName
            color: root.ink
        }
    }
}
