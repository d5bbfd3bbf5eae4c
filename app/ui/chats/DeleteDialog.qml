import QtQuick
import Torvane.Kit
import Torvane.Chats

// The question before a conversation is deleted.
Rectangle {
    id: root
    objectName: "deleteDialog"
    visible: false
    color: Theme.modalBarrier
    property string threadId: ""
    property string body: ""
    signal confirmed(string id)

    function ask(id, text) {
        root.threadId = id
        root.body = text
        root.visible = true
    }
    function answer(yes) {
        root.visible = false
        if (yes)
            root.confirmed(root.threadId)
    }
    MouseArea { anchors.fill: parent; onClicked: root.answer(false) }
    QoDialog {
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
        tone: QoDialogTone.Danger
        title: ChatsTexts.t("deleteConversation")
        actions: [ChatsTexts.t("cancel"), ChatsTexts.t("delete")]
        onActionTriggered: (index) => root.answer(index === 1)
        onCloseRequested: root.answer(false)
        Text {
            objectName: "deleteBody"
            width: parent.width
            wrapMode: Text.Wrap
            text: root.body
            color: Theme.textPrimary
            font.pointSize: 13 * 0.75
        }
    }
}
