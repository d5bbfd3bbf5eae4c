import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A small outlined label of a chat list row.
Rectangle {
    id: chip
    property string label: ""
    property color ink: Theme.accent
    property string tip: ""
    width: text.implicitWidth + 10
    height: text.implicitHeight + 2
    radius: 7
    color: Theme.transparent
    border.width: 1
    border.color: Theme.tint(ink, 0.55)
    Text {
        id: text
        anchors.centerIn: parent
        text: chip.label
        color: chip.ink
        font.bold: true
        font.pointSize: 9 * 0.75
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && chip.tip !== ""
    ToolTip.text: chip.tip
}
