import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The composer's voice toggle: a microphone in keyboard mode, a keyboard in voice mode; it
// takes no width while voice input is not available.
Item {
    id: root
    required property ChatSectionVoice voice
    readonly property var texts: voice.texts
    visible: voice.sttReady
    implicitWidth: visible ? 40 : 0
    implicitHeight: 42
    QoIcon {
        anchors.centerIn: parent
        width: 22
        height: 22
        name: root.voice.voiceMode ? "keyboard" : "mic"
        color: area.containsMouse ? Theme.textPrimary : Theme.textSecondary
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.voice.toggleVoiceMode()
    }
    ToolTip.visible: area.containsMouse
    ToolTip.text: voice.voiceMode ? root.texts.keyboard : root.texts.voice
}
