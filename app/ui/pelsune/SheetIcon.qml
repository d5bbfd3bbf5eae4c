import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A small icon button with a tooltip.
Item {
    id: root
    property string iconName: ""
    property string tip: ""
    property color ink: Theme.textSecondary
    signal activated()
    width: 28; height: 28
    QoIcon { anchors.centerIn: parent; width: 16; height: 16; name: root.iconName; color: root.ink }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.activated()
    }
    ToolTip.visible: area.containsMouse && root.tip !== ""
    ToolTip.text: root.tip
}
