import QtQuick
import Torvane.Kit

// A filled one-line field with a hint; an accent border while focused.
Rectangle {
    id: root
    property alias text: input.text
    property string hint
    property bool obscured: false
    property alias input: input
    signal accepted()
    implicitHeight: 36; radius: 8
    color: Theme.panelAlt
    border.width: input.activeFocus ? 1.4 : 0; border.color: Theme.accent
    TextInput {
        id: input
        anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        color: Theme.textPrimary; font.pixelSize: 13
        echoMode: root.obscured ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        selectByMouse: true
        onAccepted: root.accepted()
    }
    Text {
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text === ""
        text: root.hint; color: Theme.textMuted; font.pixelSize: 13; elide: Text.ElideRight
    }
}
