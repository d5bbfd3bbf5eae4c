import QtQuick
import Torvane.Kit
import Torvane.Onboarding

// The set-up card: title and subtitle by phase, one row per step, the running status, the
// sign-in note, the failure hint with the log's path, and the phase's buttons.
QoDialog {
    id: card
    objectName: "aiToolsCard"
    tone: QoDialogTone.Normal
    scrollable: true
    dismissible: false
    maxWidth: 440
    maxHeight: parent ? parent.height - 32 : Infinity
    title: AiToolsOverlay.title
    actions: AiToolsOverlay.buttons
    onActionTriggered: (index) => AiToolsOverlay.press(index)

    Column {
        width: parent.width
        spacing: 0
        Text {
            objectName: "aiToolsSubtitle"
            width: parent.width
            text: AiToolsOverlay.subtitle
            color: Theme.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Item { width: 1; height: 12 }
        Repeater {
            model: AiToolsOverlay.steps
            delegate: AiToolsStepRow {
                width: parent ? parent.width : 0
            }
        }
        Text {
            objectName: "aiToolsStatus"
            visible: text !== ""
            topPadding: 8
            width: parent.width
            text: AiToolsOverlay.statusLine
            color: Theme.textMuted
            font.family: Theme.monoFamily
            font.pixelSize: 11
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Text {
            objectName: "aiToolsLoginNote"
            visible: text !== ""
            topPadding: 6
            width: parent.width
            text: AiToolsOverlay.loginNote
            color: Theme.accentInk
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "aiToolsFailHint"
            visible: text !== ""
            topPadding: 10
            width: parent.width
            text: AiToolsOverlay.failHint
            color: Theme.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "aiToolsLog"
            visible: text !== ""
            topPadding: 6
            width: parent.width
            text: AiToolsOverlay.logLine
            color: Theme.textMuted
            font.pixelSize: 11
            wrapMode: Text.WrapAnywhere
        }
    }
}
