import QtQuick
import Torvane.Core
import Torvane.Kit

// The shell's confirmations above every page: one dialog at a time on a dimmed window; an
// action or closing answers the shell (closing answers no).
Item {
    id: root
    property int dialogId: 0
    property string title: ""
    property string body: ""
    property var actions: []
    visible: dialogId !== 0

    function answer(yes) {
        const id = dialogId
        dialogId = 0
        AppShell.answerDialog(id, yes)
    }

    function open(id, title, body, cancelText, acceptText) {
        if (dialogId !== 0)
            answer(false)
        root.title = title
        root.body = body
        actions = [cancelText, acceptText]
        dialogId = id
    }
    Component.onCompleted: AppShell.dialogRequested.connect(root.open)
    Component.onDestruction: AppShell.dialogRequested.disconnect(root.open)
    Rectangle { anchors.fill: parent; color: Theme.tint(Theme.textPrimary, 0.35) }
    MouseArea { anchors.fill: parent; onClicked: root.answer(false) }
    QoDialog {
        objectName: "shellDialog"
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
        maxWidth: 400
        tone: QoDialogTone.Normal
        title: root.title
        actions: root.actions
        onActionTriggered: (index) => root.answer(index === 1)
        onCloseRequested: root.answer(false)
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.body
            color: Theme.textSecondary
            font.pixelSize: 13
        }
    }
}
