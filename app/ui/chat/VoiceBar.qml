import QtQuick
import Torvane.Kit
import Torvane.Chat

// The push-to-talk bar of voice mode: holding it dictates into the composer, letting go sends
// a moment later; a press the system takes over sends nothing. Orange while the message will
// reach the AI.
Rectangle {
    id: root
    required property ChatSectionVoice voice
    readonly property var texts: voice.texts
    property string composerText: ""
    property bool toAi: true
    property real fontScale: 1
    readonly property color accentInk: toAi ? Theme.brandOrange : Theme.textSecondary
    readonly property bool listening: voice.listening
    readonly property string shown: listening ? (voice.liveWords !== "" ? voice.liveWords : root.texts.listening)
                                              : (composerText !== "" ? composerText : root.texts.holdToSpeak)
    implicitHeight: Math.max(44, label.implicitHeight + 20)
    radius: 10
    color: listening ? Theme.tint(accentInk, 0.10) : (Theme.dark ? Theme.panelAlt : Theme.background)
    border.width: 1
    border.color: listening ? accentInk : Theme.cardBorder

    Row {
        x: 12
        width: parent.width - 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        QoIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            name: root.listening ? "soundwave" : "mic"
            color: root.listening ? root.accentInk : Theme.textSecondary
        }
        Text {
            id: label
            objectName: "voiceBarText"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 26
            text: root.shown
            color: root.listening || root.composerText !== "" ? Theme.textPrimary : Theme.textSecondary
            font.family: Theme.fontFamily
            font.pixelSize: 13.5 * root.fontScale
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }
    MouseArea {
        objectName: "voiceBarArea"
        anchors.fill: parent
        onPressed: root.voice.press()
        onReleased: root.voice.release()
        onCanceled: root.voice.cancelPress()
    }
}
