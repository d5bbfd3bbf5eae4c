import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A small icon button of the pane's strips with its tooltip.
Item {
    id: root
    property string icon
    property color ink: Theme.textSecondary
    property string tip
    property real iconSize: 17
    property bool active: true
    signal clicked()
    width: 30
    height: 30
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    opacity: active ? 1 : 0.35
    Rectangle {
        anchors.fill: parent
        radius: 6
        color: area.containsMouse && root.active ? Theme.tint(root.ink, 0.14) : Theme.transparent
    }
    QoIcon {
        anchors.centerIn: parent
        width: root.iconSize
        height: root.iconSize
        name: root.icon
        color: root.ink
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.active
        onClicked: root.clicked()
    }
    ToolTip.visible: area.containsMouse && root.tip !== ""
    ToolTip.text: root.tip
}
