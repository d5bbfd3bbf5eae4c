import QtQuick
import Torvane.Kit
import Torvane.Chat

// A process message folded to one tinted line; a tap shows the whole text.
Rectangle {
    id: root
    property BubbleController bubble: null  // set as it is made
    property bool expanded: false

    implicitHeight: column.implicitHeight + 12
    radius: 8
    color: root.bubble ? root.bubble.processFill : Theme.transparent
    border.color: root.bubble ? Theme.blend(root.bubble.processFill, root.bubble.processInk, 0.3) : Theme.transparent

    Column {
        id: column
        x: 10
        y: 6
        width: root.width - 20
        spacing: 4
        Row {
            width: parent.width
            spacing: 6
            Text {
                id: arrow
                text: root.expanded ? "▾" : "▸"
                color: root.bubble ? root.bubble.processInk : Theme.transparent
                font.pointSize: 10
            }
            Text {
                width: parent.width - arrow.width - 6
                text: root.bubble ? root.bubble.processLine : ""
                color: root.bubble ? root.bubble.processInk : Theme.transparent
                font.pointSize: 10
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        TextEdit {
            visible: root.expanded
            x: arrow.width + 6
            width: parent.width - x
            text: root.expanded && root.bubble ? root.bubble.cleanedText : ""
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: root.bubble ? root.bubble.processInk : Theme.transparent
            font.pointSize: 10
        }
    }
    TapHandler {
        onTapped: root.expanded = !root.expanded
    }
}
