import QtQuick
import Torvane.Kit
import Torvane.Chat

// The AI's steps under a reply: a title that unfolds the steps, the judge and model chips and
// the reason the model was raised.
Column {
    id: root
    required property BubbleController bubble
    property bool expanded: false
    readonly property int steps: bubble.stepCount
    spacing: 4

    Rectangle {
        width: root.width
        height: 1
        color: Theme.line2
    }
    Item {
        width: root.width
        height: Math.max(title.implicitHeight, chips.implicitHeight)
        Row {
            id: title
            objectName: "logTitle"
            spacing: 4
            QoIcon {
                visible: root.steps > 0
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                name: root.expanded ? "expand_less" : "expand_more"
                color: Theme.textSecondary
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
        Row {
            id: chips
            anchors.right: parent.right
            spacing: 4
            LogChip {
                objectName: "judgeChip"
                spec: root.bubble.judgeChip
                onPressed: root.bubble.pressJudgeChip()
            }
            Text {
                visible: root.bubble.startModel !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: root.bubble.startModel
                color: Theme.textMuted
                font.pointSize: 9
            }
            LogChip {
                objectName: "modelChip"
                spec: root.bubble.modelChip
                onPressed: root.bubble.pressModelChip()
            }
        }
    }
    Text {
        visible: text !== ""
        width: root.width
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
        text: root.bubble.reasonText
        color: root.bubble.reasonInk
        font.pointSize: 9
    }
    Repeater {
        model: root.expanded ? root.bubble.actions : []
        Row {
            id: step
            required property var modelData
            width: parent ? parent.width : 0
            spacing: 4
            QoIcon {
                id: icon
                y: 2
                width: 14
                height: 14
                name: step.modelData.icon
                color: Theme.textSecondary
            }
            Text {
                id: tool
                text: step.modelData.tool + " "
                color: Theme.textSecondary
                font.pointSize: 10
                font.weight: Font.DemiBold
            }
            Text {
                width: step.width - icon.width - tool.width - 8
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
