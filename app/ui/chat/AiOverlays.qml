import QtQuick
import Torvane.Kit
import Torvane.Chat

// What the AI controls show over the chat section: the model sheet, the attach sheet, the
// upload approval dialog, the delete question of a removed guest room and the query prompt.
Item {
    id: root
    property ChatAiControls ai
    readonly property var aiTexts: ai ? ai.texts : ({})
    readonly property var deleteQuestion: ai ? ai.deleteQuestion : ({})
    readonly property var queryAsk: ai ? ai.ask : ({})
    readonly property alias modelSheet: modelSheet
    readonly property alias attachSheet: attachSheet
    readonly property alias approvalDialog: approvalDialog
    readonly property alias deletePrompt: deletePrompt
    readonly property alias queryPrompt: queryPrompt
    z: 40

    ModelSheet {
        id: modelSheet
        objectName: "modelSheet"
        anchors.fill: parent
        ai: root.ai
    }

    AttachSheet {
        id: attachSheet
        objectName: "attachSheet"
        anchors.fill: parent
        ai: root.ai
    }

    UploadApprovalDialog {
        id: approvalDialog
        objectName: "uploadApproval"
        anchors.fill: parent
        ai: root.ai
    }

    ChatPromptDialog {
        id: deletePrompt
        objectName: "deletePrompt"
        anchors.fill: parent
        open: root.deleteQuestion.title !== undefined
        tone: QoDialogTone.Danger
        title: root.deleteQuestion.title || ""
        body: root.deleteQuestion.body || ""
        actions: [root.aiTexts.cancel, root.aiTexts.delete]
        onAnswered: yes => root.ai.answerDelete(yes)
    }

    ChatPromptDialog {
        id: queryPrompt
        objectName: "queryPrompt"
        anchors.fill: parent
        open: root.queryAsk.title !== undefined
        outsideCloses: false
        title: root.queryAsk.title || ""
        body: root.queryAsk.body || ""
        note: root.queryAsk.note || ""
        actions: [root.aiTexts.no, root.aiTexts.answer]
        onAnswered: yes => root.ai.answerAsk(yes)
    }
}
