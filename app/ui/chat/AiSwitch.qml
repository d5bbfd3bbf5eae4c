import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The room's AI switch at the end of the composer's field: orange while the AI is effectively
// on, dimmed and inert while the engine is off.
Item {
    id: root
    property ChatAiControls ai
    readonly property var state_: ai ? ai.aiSwitch : ({})
    readonly property bool on: state_.on === true
    readonly property bool engineOff: state_.off === true
    readonly property string tip: state_.tip || ""
    implicitWidth: 40
    implicitHeight: 32
    opacity: engineOff ? 0.22 : 1

    Rectangle {
        id: circle
        objectName: "aiSwitchCircle"
        anchors.centerIn: parent
        width: 28
        height: 28
        radius: 14
        color: root.on ? Theme.brandOrange : Theme.transparent
        border.width: 1.3
        border.color: root.on ? Theme.brandOrange : Theme.cardBorder
        Text {
            anchors.centerIn: parent
            text: "AI"
            color: root.on ? Theme.onAccent : Theme.textSecondary
            font.family: Theme.headingFamily
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 0.3
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: {
            if (!root.engineOff)
                root.ai.toggleAi()
        }
    }
    ToolTip.visible: area.containsMouse
    ToolTip.text: root.tip
}
