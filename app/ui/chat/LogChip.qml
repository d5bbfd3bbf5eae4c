import QtQuick
import QtQuick.Controls
import Torvane.Chat

// An outlined chip of the action log, drawn from the bubble's chip; hidden without a text.
Rectangle {
    id: chip
    required property BubbleLogChip spec
    signal pressed()
    visible: chip.spec.text !== ""
    radius: 6
    color: "transparent"
    border.width: 1
    border.color: chip.spec.outline
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    Text {
        id: label
        anchors.centerIn: parent
        text: chip.spec.text
        color: chip.spec.ink
        font.pointSize: 9
        font.weight: chip.spec.bold ? Font.Bold : Font.DemiBold
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: chip.pressed() }
    ToolTip.visible: hover.hovered
    ToolTip.text: chip.spec.tooltip
}
