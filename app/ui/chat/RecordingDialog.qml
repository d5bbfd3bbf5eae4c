import QtQuick
import Torvane.Kit
import Torvane.Chat

// The questions of the voice side over the pane: the microphone permission offer and the
// discard question; a tap outside answers no.
Rectangle {
    id: root
    required property ChatSectionVoice voice
    readonly property var texts: voice.texts
    visible: voice.dialog !== ""
    color: Theme.modalBarrier
    MouseArea {
        anchors.fill: parent
        onClicked: root.voice.answerDialog(false)
    }
    QoDialog {
        objectName: "voiceDialog"
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
        tone: root.voice.dialog === "discard" ? QoDialogTone.Danger : QoDialogTone.Normal
        title: root.voice.dialog === "discard" ? root.texts.discardTitle : root.texts.micTitle
        actions: root.voice.dialog === "discard" ? [root.texts.keepRecording, root.texts.discardConfirm]
                                                 : [root.texts.cancel, root.texts.openSettings]
        onActionTriggered: index => root.voice.answerDialog(index === 1)
        onCloseRequested: root.voice.answerDialog(false)
        Text {
            objectName: "voiceDialogBody"
            width: parent.width
            wrapMode: Text.Wrap
            text: root.voice.dialogBody
            color: Theme.textSecondary
            font.pixelSize: 13
        }
    }
}
