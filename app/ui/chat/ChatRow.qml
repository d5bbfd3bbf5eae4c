import QtQuick
import Torvane.Kit
import Torvane.Chat

// One row of the message list: a message (with its day's chip above it and Regenerate under the
// reply that offers it), a transfer card or the typing bubble. Only what the row shows is made.
Item {
    id: row
    required property int rowKind
    // The kind's name, for reading the rows (tests, logs).
    required property string kind
    required property var message
    required property int messageIndex
    required property bool hit
    required property bool currentHit
    required property var findTerms
    required property string threadId
    required property string dateChip
    required property bool regenerate
    required property bool modelControl
    required property bool judgeControl
    required property var transfer
    readonly property var view: ListView.view
    readonly property bool isMessage: row.rowKind === ChatMessageRows.MessageRow

    QtObject {
        id: made
        property Item chip: null
        property Item regenerate: null
        property Item card: null
    }
    // What shows stands in a column, 4 pixels apart: the day's chip, the bubble and Regenerate, or
    // the transfer card or the typing bubble.
    readonly property real chipRoom: made.chip && made.chip.visible ? made.chip.height + 4 : 0
    readonly property real bubbleRoom: bubble.visible && bubble.height > 0 ? bubble.height + 4 : 0
    readonly property real regenerateRoom: made.regenerate && made.regenerate.visible && made.regenerate.width > 0
                                           ? made.regenerate.height + 4 : 0
    readonly property real cardRoom: made.card && made.card.height > 0 ? made.card.height + 4 : 0
    implicitHeight: Math.max(0, row.chipRoom + row.bubbleRoom + row.regenerateRoom + row.cardRoom - 4)

    Component.onCompleted: {
        if (row.rowKind === ChatMessageRows.TransferRow)
            made.card = transferComp.createObject(row)
        else if (row.rowKind === ChatMessageRows.TypingRow)
            made.card = typingComp.createObject(row)
        row.makeChip()
        row.makeRegenerate()
    }
    onDateChipChanged: row.makeChip()
    onRegenerateChanged: row.makeRegenerate()

    function makeChip() {
        if (!made.chip && row.isMessage && row.dateChip !== "")
            made.chip = chipComp.createObject(row)
    }
    function makeRegenerate() {
        if (!made.regenerate && row.isMessage && row.regenerate)
            made.regenerate = regenerateComp.createObject(row)
    }

    MessageBubble {
        id: bubble
        y: row.chipRoom
        visible: row.isMessage
        width: row.width
        height: visible ? implicitHeight : 0
        message: row.message
        messageIndex: row.messageIndex
        threadId: row.threadId
        findTerms: row.findTerms
        currentHit: row.currentHit
        modelControl: row.modelControl
        judgeControl: row.judgeControl
        onModelControlRequested: row.view.openModelSheet(row.view.pane.busy)
        onJudgeControlRequested: row.view.pane.reclassAsTask()
        onLinkFailed: (text) => row.view.snackBar.show(text, true, 4000)
    }

    // Made on demand in this file's scope: they read its ids (qmllint 6.4 does not follow them).
    // qmllint disable unqualified
    Component {
        id: chipComp
        DateChip {
            visible: row.isMessage && row.dateChip !== ""
            width: row.width
            label: row.dateChip
        }
    }
    Component {
        id: transferComp
        TransferCard {
            width: row.width
            pane: row.view.pane
            transfer: row.transfer
        }
    }
    Component {
        id: typingComp
        TypingBubble {
            objectName: "typingBubble"
            width: row.width
            pane: row.view.pane
            onModelTapped: row.view.openModelSheet(true)
        }
    }
    Component {
        id: regenerateComp
        Item {
            id: regenButton
            objectName: "regenerate"
            y: row.chipRoom + row.bubbleRoom
            visible: row.isMessage && row.regenerate
            width: regenRow.implicitWidth + 16
            height: visible ? 26 : 0
            Row {
                id: regenRow
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                QoIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    name: "refresh"
                    color: Theme.textSecondary
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.view.paneTexts.regenerate
                    color: Theme.textSecondary
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
            MouseArea {
                anchors.fill: parent
                QoHandCursor {}
                onClicked: row.view.pane.regenerate()
            }
        }
    }
    // qmllint enable unqualified
}
