import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Pelsune

// The project rooms section: the current room's header (folder or host strip, participants and
// live AI pills), a divider and the room's chat below; the manage and invite sheets, the move
// and removal dialogs over it. The rules live in PelsuneController.
Rectangle {
    id: root
    objectName: "pelsuneSection"
    // The home shell's wide layout (a window at least 600 wide) has no section header above this
    // section: the strips show the room's title themselves.
    property bool inlineTitle: Window.width >= 600
    property PelsuneController controller: PelsuneController {}
    readonly property PelsuneController c: controller
    readonly property alias header: head
    readonly property alias chat: chat
    color: Theme.panel

    onInlineTitleChanged: root.c.inlineTitle = root.inlineTitle
    Component.onCompleted: {
        root.c.inlineTitle = root.inlineTitle
        root.c.snack.connect(toast.show)
    }

    PelsuneHeader {
        id: head
        width: parent.width
        c: root.c
    }
    Rectangle {
        id: divider
        anchors.top: head.bottom
        width: parent.width; height: 1
        color: Theme.cardBorder
    }
    ChatSection {
        id: chat
        objectName: "pelsuneChat"
        anchors.top: divider.bottom
        anchors.bottom: parent.bottom
        width: parent.width
    }

    ManageSheet {
        anchors.fill: parent
        visible: root.c.sheetOpen
        c: root.c
        z: 2
    }
    InviteSheet {
        anchors.fill: parent
        visible: root.c.invites !== null
        c: root.c
        z: 2
    }

    // The move question after a new working folder.
    Rectangle {
        objectName: "pelsuneMoveDialog"
        visible: root.c.movePrompt > 0
        anchors.fill: parent
        z: 3
        color: Theme.modalBarrier
        MouseArea { anchors.fill: parent; onClicked: root.c.answerMove(0) }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(400, root.width - 32)
            tone: QoDialogTone.Normal
            title: PelsuneTexts.t("moveTitle")
            actions: [PelsuneTexts.t("justSet"), PelsuneTexts.t("moveAndSet")]
            onActionTriggered: (index) => root.c.answerMove(index + 1)
            onCloseRequested: root.c.answerMove(0)
            Text {
                objectName: "moveBody"
                width: parent.width
                wrapMode: Text.Wrap
                text: PelsuneTexts.t("moveBody1").replace("{n}", root.c.movePrompt) + "\n\n" + PelsuneTexts.t("moveBody2")
                color: Theme.textSecondary
                font.pixelSize: 13
            }
        }
    }

    // The confirmation of a member's removal.
    Rectangle {
        id: removeDialog
        objectName: "pelsuneRemoveDialog"
        readonly property var prompt: root.c.removePrompt
        visible: prompt.title !== undefined
        anchors.fill: parent
        z: 3
        color: Theme.modalBarrier
        MouseArea { anchors.fill: parent; onClicked: root.c.answerRemove(0) }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(400, root.width - 32)
            tone: QoDialogTone.Danger
            title: removeDialog.prompt.title !== undefined ? removeDialog.prompt.title : ""
            actions: removeDialog.prompt.actions !== undefined ? removeDialog.prompt.actions : []
            onActionTriggered: (index) => root.c.answerRemove(index + 1)
            onCloseRequested: root.c.answerRemove(0)
            Text {
                objectName: "removeBody"
                width: parent.width
                wrapMode: Text.Wrap
                text: removeDialog.prompt.lines !== undefined ? removeDialog.prompt.lines.join("\n") : ""
                color: Theme.textSecondary
                font.pixelSize: 13
                lineHeight: 1.2
            }
        }
    }

    QoToast {
        id: toast
        objectName: "pelsuneToast"
        z: 4
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
    }
}
