import QtQuick
import Torvane.Kit
import Torvane.Chat

// The AI's steps under a reply: a title that unfolds the steps, and the model chip.
Column {
    id: root
    required property BubbleModel bubble
    property bool expanded: false
    readonly property int steps: bubble.actions.length
    spacing: 4

    Rectangle {
        width: root.width
        height: 1
        color: Theme.line2
    }
    Item {
        width: root.width
        height: Math.max(title.implicitHeight, modelChip.implicitHeight)
        Row {
            id: title
            spacing: 4
            Text {
                visible: root.steps > 0
                text: root.expanded ? "▴" : "▾"
                color: Theme.textSecondary
                font.pointSize: 10
            }
            Text {
                text: root.bubble.actionLogTitle
                color: Theme.textSecondary
                font.pointSize: 10
                font.weight: Font.DemiBold
            }
            TapHandler {
                enabled: root.steps > 0
                onTapped: root.expanded = !root.expanded
            }
        }
        BubbleChip {
            id: modelChip
            anchors.right: parent.right
            visible: root.bubble.model !== ""
            text: root.bubble.model
            ink: Theme.aiInk
            fill: Theme.tint(Theme.brandOrange)
        }
    }
    Repeater {
        model: root.expanded ? root.bubble.actions : []
        Row {
            id: step
            required property var modelData
            width: parent ? parent.width : 0
            spacing: 4
            Text {
                id: tool
                text: step.modelData.tool + " "
                color: Theme.textSecondary
                font.pointSize: 10
                font.weight: Font.DemiBold
            }
            Text {
                width: step.width - tool.width - 4
                text: step.modelData.detail
                color: Theme.textMuted
                font.family: Theme.monoFamily
                font.pointSize: 9.5
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
}
