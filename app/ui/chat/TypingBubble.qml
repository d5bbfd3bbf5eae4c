import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The end of the list while an AI answers: three bouncing dots, a phrase whose words wave in
// size and change every 4 s, and the model the turn works with.
Item {
    id: root
    property ChatPaneController pane: null
    property bool running: true
    readonly property alias phrases: phrases
    readonly property var model_: pane ? pane.typingModel : ({})
    signal modelTapped()

    property real bounce
    NumberAnimation on bounce {
        from: 0
        to: 1
        duration: 1100
        loops: Animation.Infinite
        running: root.running
    }

    implicitWidth: bubble.width
    implicitHeight: bubble.height + 4

    TypingPhrases {
        id: phrases
        onPhraseChanged: fade.restart()
    }
    // The new phrase fades in over the old one's place.
    NumberAnimation {
        id: fade
        target: wave
        property: "opacity"
        from: 0
        to: 1
        duration: 350
    }

    Rectangle {
        id: bubble
        y: 2
        width: row.implicitWidth + 24
        height: Math.max(row.implicitHeight, 20) + 16
        radius: 14
        color: Theme.panel
        border.color: Theme.cardBorder

        Row {
            id: row
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Row {
                id: dots
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Repeater {
                    model: 3
                    onItemAdded: (i, item) => item.v = Qt.binding(() => root.bounce)
                    Rectangle {
                        id: dot
                        required property int index
                        property real v
                        width: 6
                        height: 6
                        radius: 3
                        color: Theme.accent
                        transform: Translate {
                            y: -3.5 * Math.max(0, Math.sin(2 * Math.PI * (dot.v - 0.15 * dot.index)))
                        }
                    }
                }
            }

            Item {
                id: phraseSlot
                anchors.verticalCenter: parent.verticalCenter
                width: wave.implicitWidth
                height: wave.implicitHeight
                Row {
                    id: wave
                    objectName: "typingPhrase"
                    Repeater {
                        model: phrases.words
                        Text {
                            required property string word
                            required property real size
                            required property int index
                            anchors.bottom: parent ? parent.bottom : undefined
                            text: (index > 0 ? " " : "") + word
                            color: Theme.textMuted
                            font.pixelSize: size
                        }
                    }
                }
            }

            Rectangle {
                visible: trailing.visible
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 18
                color: Theme.cardBorder
            }

            Item {
                id: trailing
                objectName: "typingModel"
                visible: root.model_.picker === true || (root.model_.text || "") !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: root.model_.picker === true ? 28 : label.implicitWidth
                height: root.model_.picker === true ? 28 : label.implicitHeight
                Text {
                    id: label
                    visible: root.model_.picker !== true
                    text: root.model_.text || ""
                    color: Theme.textMuted
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                }
                Rectangle {
                    id: glyphCircle
                    visible: root.model_.picker === true
                    anchors.fill: parent
                    radius: 14
                    color: root.model_.ink ? Theme.tint(root.model_.ink) : Theme.transparent
                    border.color: root.model_.ink || Theme.textMuted
                    border.width: 1.2
                    Text {
                        anchors.centerIn: parent
                        text: root.model_.glyph || ""
                        color: root.model_.ink || Theme.textMuted
                        font.pointSize: root.model_.glyphSize || 11.5
                        font.weight: Font.ExtraBold
                    }
                    MouseArea {
                        id: glyphArea
                        anchors.fill: parent
                        hoverEnabled: true
                        QoHandCursor {}
                        onClicked: root.modelTapped()
                    }
                    ToolTip.visible: glyphArea.containsMouse
                    ToolTip.text: root.model_.tooltip || ""
                }
            }
        }
    }
}
