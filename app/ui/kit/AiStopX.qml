import QtQuick
import QtQuick.Controls
import Torvane.Kit

// The stop control of the AI live chip: a 14 by 14 circle with a small ×. Hovered or focused
// from the keyboard it is filled orange with a white ×; otherwise the × is orange at 0.55 on
// nothing. A click anywhere in the square, Space or Enter runs `tapped` once.
Item {
    id: root
    signal tapped()
    property int lang: AiLiveTexts.lang
    readonly property bool hovered: mouse.containsMouse || root.activeFocus
    readonly property color fill: hovered ? Theme.brandOrange : Theme.transparent
    readonly property color ink: hovered ? Theme.onAccent : Theme.brandOrange
    readonly property real inkOpacity: hovered ? 1 : 0.55

    implicitWidth: 14
    implicitHeight: 14
    width: 14
    height: 14
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: AiLiveTexts.stopLabel(root.lang)
    Accessible.onPressAction: root.tapped()
    readonly property string tooltip: tip.text

    Keys.onSpacePressed: root.tapped()
    Keys.onReturnPressed: root.tapped()
    Keys.onEnterPressed: root.tapped()

    Rectangle {
        objectName: "circle"
        anchors.fill: parent
        radius: 7
        color: root.fill
    }
    QoIcon {
        objectName: "cross"
        anchors.centerIn: parent
        width: 10
        height: 10
        name: "close"
        color: root.ink
        opacity: root.inkOpacity
    }
    MouseArea {
        id: mouse
        objectName: "hitArea"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.tapped()
        onDoubleClicked: root.tapped()  // every tap counts, also a quick second one
        QoHandCursor {}
    }
    ToolTip {
        id: tip
        text: AiLiveTexts.stopLabel(root.lang)
        visible: mouse.containsMouse
        delay: 400
    }
}
