import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chats

// Joining a room by its invite code: the code, then the five stages of the join with their
// times, retry notes and, on failure, the failed stage and the message. A tap outside does not
// close it.
Rectangle {
    id: root
    objectName: "joinDialog"
    visible: !join.closed
    color: Theme.modalBarrier
    property alias dialog: join

    JoinDialog { id: join }

    MouseArea { anchors.fill: parent }
    QoDialog {
        anchors.centerIn: parent
        width: Math.min(420, root.width - 32)
        maxWidth: 420
        dismissible: false
        title: join.title
        actions: join.actions
        onActionTriggered: (index) => join.act(index, field.text)
        Text {
            visible: join.entry
            width: parent.width
            wrapMode: Text.Wrap
            text: ChatsTexts.t("joinPrompt")
            color: Theme.textSecondary
            font.pixelSize: 13
        }
        TextField {
            id: field
            objectName: "joinCode"
            visible: join.entry
            width: parent.width
            focus: true
            Component.onCompleted: forceActiveFocus()
            onAccepted: join.run(text)
        }
        Column {
            objectName: "joinStages"
            visible: !join.entry
            width: parent.width
            spacing: 6
            Repeater {
                model: join.stages
                delegate: JoinStepRow {}
            }
        }
        Text {
            objectName: "joinSlow"
            visible: join.slow
            width: parent.width
            wrapMode: Text.Wrap
            text: ChatsTexts.t("joinSlow")
            color: Theme.warning
            font.pixelSize: 12
        }
        Text {
            objectName: "joinError"
            visible: join.error !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: join.error
            color: Theme.dangerInk
            font.pointSize: 12.5 * 0.75
        }
    }
}
