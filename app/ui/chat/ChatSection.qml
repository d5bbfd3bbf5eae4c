import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Chat

// The chat view of the current thread: the bars, the message list with its "New message" pill,
// the banners and the composer, all scaled by the chat font; the rules live in ChatSectionModel.
DropArea {
    id: root
    readonly property alias model: m
    readonly property alias input: input
    readonly property alias list: list
    readonly property alias findField: findField
    readonly property alias pill: pill
    readonly property alias picker: picker
    readonly property alias sendButton: rightButton
    readonly property real fontScale: Math.min(ChatFontPrefs.scale, 2.0)
    readonly property var texts: m.texts

    onDropped: drop => {
        if (drop.hasUrls)
            m.attach(drop.urls.map(u => u.toString()));
    }

    ChatSectionModel {
        id: m
        editor: input
        list: list
        findField: findField
        onScrollToRow: row => list.positionViewAtIndex(row, ListView.Center)
        onFocusEditor: input.forceActiveFocus()
        onFocusFind: findField.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The mode bar: the find button while a thread is current.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            color: Theme.panel
            ToolButton {
                id: findButton
                objectName: "findButton"
                visible: m.hasThread
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "⌕"
                font.pixelSize: 18
                ToolTip.visible: hovered
                ToolTip.text: root.texts.find
                onClicked: m.findOpen ? m.closeFind() : m.openFind()
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.cardBorder
            }
        }

        // The find bar.
        Rectangle {
            objectName: "findBar"
            visible: m.findOpen
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            color: Theme.panel
            RowLayout {
                anchors.fill: parent
                anchors.margins: 6
                TextField {
                    id: findField
                    Layout.fillWidth: true
                    placeholderText: root.texts.find
                    font.pixelSize: 13 * root.fontScale
                    onTextEdited: m.findTextChanged()
                }
                Label {
                    text: m.findHits.length > 0 ? (m.findIndex + 1) + "/" + m.findHits.length : ""
                    color: Theme.textSecondary
                }
                ToolButton {
                    text: "↑"
                    onClicked: m.findStep(-1)
                }
                ToolButton {
                    text: "↓"
                    onClicked: m.findStep(1)
                }
                ToolButton {
                    text: "✕"
                    onClicked: m.closeFind()
                }
            }
        }

        // The body.
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Theme.chatBg
            clip: true

            Column {
                objectName: "startPlaceholder"
                visible: !m.hasThread
                anchors.centerIn: parent
                spacing: 14
                // The forum mark: a speech bubble with its tail.
                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 44
                    height: 40
                    Rectangle {
                        width: 44
                        height: 32
                        radius: 10
                        color: "transparent"
                        border.width: 3
                        border.color: Theme.textMuted
                    }
                    Rectangle {
                        x: 9
                        y: 25
                        width: 12
                        height: 12
                        rotation: 45
                        color: Theme.chatBg
                        border.width: 3
                        border.color: Theme.textMuted
                    }
                    Rectangle {
                        x: 6
                        y: 21
                        width: 20
                        height: 8
                        color: Theme.chatBg
                    }
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.texts.startTitle
                    color: Theme.textPrimary
                    font.family: Theme.headingFamily
                    font.pixelSize: 16 * root.fontScale
                }
                QoBtn {
                    objectName: "newChatButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: root.texts.newChat
                    iconGlyph: "+"
                    onClicked: m.newThread()
                }
            }

            Text {
                objectName: "emptyView"
                visible: m.hasThread && !m.showList
                anchors.centerIn: parent
                text: root.texts.empty
                color: Theme.textSecondary
                font.pixelSize: 15 * root.fontScale
            }

            ListView {
                id: list
                objectName: "messageList"
                visible: m.hasThread && m.showList
                anchors.fill: parent
                leftMargin: 7
                rightMargin: 7
                topMargin: 14
                bottomMargin: 8
                spacing: 6
                verticalLayoutDirection: ListView.BottomToTop
                cacheBuffer: m.cacheBuffer
                boundsBehavior: Flickable.StopAtBounds
                model: m.rows
                onContentYChanged: m.scrolled()
                onHeightChanged: m.listResized()
                delegate: Item {
                    id: row
                    required property string kind
                    required property var message
                    required property int messageIndex
                    required property bool hit
                    required property bool currentHit
                    required property var findTerms
                    required property string threadId
                    width: ListView.view.width - 14
                    height: kind === "message" ? bubble.implicitHeight : kind === "typing" ? 34 : 0
                    MessageBubble {
                        id: bubble
                        visible: row.kind === "message"
                        width: row.width
                        message: row.kind === "message" ? row.message : ({})
                        messageIndex: row.messageIndex
                        threadId: row.threadId
                        findTerms: row.findTerms
                        currentHit: row.currentHit
                    }
                    Text {
                        visible: row.kind === "typing"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: "• • •"
                        color: Theme.brandOrange
                        font.pixelSize: 16
                    }
                }
            }

            Rectangle {
                id: pill
                objectName: "newMessagePill"
                visible: m.unseenBelow && list.visible
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 20
                anchors.bottomMargin: 12
                radius: height / 2
                color: Theme.accent
                width: pillRow.implicitWidth + 24
                height: 32
                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 6
                    Text {
                        text: "↓"
                        color: Theme.onAccent
                        font.pixelSize: 13 * root.fontScale
                    }
                    Text {
                        text: root.texts.newMessage
                        color: Theme.onAccent
                        font.pixelSize: 13 * root.fontScale
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: m.scrollToBottom()
                }
            }
        }

        // The low-memory banner.
        Rectangle {
            visible: m.hasThread && m.lowMemoryNotice !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            color: Theme.tint(Theme.warning, 0.18)
            Text {
                anchors.centerIn: parent
                text: m.lowMemoryNotice
                color: Theme.textPrimary
            }
        }

        // The composer.
        Rectangle {
            objectName: "composer"
            visible: m.hasThread
            Layout.fillWidth: true
            Layout.preferredHeight: composerColumn.implicitHeight + 16
            color: Theme.panel
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.cardBorder
            }

            Column {
                id: composerColumn
                x: 10
                y: 8
                width: parent.width - 20
                spacing: 6

                Flow {
                    objectName: "quoteChips"
                    visible: m.quoteChips.length > 0
                    width: parent.width
                    spacing: 6
                    Repeater {
                        model: m.quoteChips
                        onItemAdded: (i, item) => {
                            item.fontScale = Qt.binding(() => root.fontScale);
                            item.removed.connect(() => m.removeQuote(i));
                        }
                        ComposerChip {
                            required property var modelData
                            glyph: modelData.ai ? "✦" : "❝"
                            label: modelData.label
                        }
                    }
                }

                Flow {
                    objectName: "attachmentChips"
                    visible: m.attachmentChips.length > 0
                    width: parent.width
                    spacing: 6
                    Repeater {
                        model: m.attachmentChips
                        onItemAdded: (i, item) => {
                            item.fontScale = Qt.binding(() => root.fontScale);
                            item.removed.connect(() => m.removeAttachment(i));
                        }
                        ComposerChip {
                            required property var modelData
                            glyph: modelData.image ? "▣" : "▤"
                            label: modelData.label
                        }
                    }
                }

                MentionPicker {
                    id: picker
                    visible: m.mentionItems.length > 0
                    width: parent.width
                    items: m.mentionItems
                    selected: m.mentionIndex
                    texts: root.texts
                    fontScale: root.fontScale
                    onPicked: position => m.pickMention(position)
                }

                RowLayout {
                    width: parent.width
                    spacing: 4

                    // The voice toggle's slot: empty while voice input is not available.
                    Item {
                        Layout.preferredWidth: 0
                        Layout.preferredHeight: 42
                    }

                    Rectangle {
                        id: field
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(input.implicitHeight, input.font.pixelSize * 1.45 * 6 + 16)
                        radius: 10
                        color: Theme.background
                        border.color: m.aiOn ? Theme.brandOrange : Theme.cardBorder
                        border.width: m.aiOn && input.activeFocus ? 1.6 : 1

                        ScrollView {
                            id: scroller
                            anchors.fill: parent
                            anchors.rightMargin: aiSlot.visible ? aiSlot.width : 0
                            TextArea {
                                id: input
                                objectName: "composerInput"
                                placeholderText: root.texts.hint
                                wrapMode: TextEdit.Wrap
                                color: Theme.textPrimary
                                placeholderTextColor: Theme.textMuted
                                font.family: Theme.fontFamily
                                font.pixelSize: 14 * root.fontScale
                                background: null
                                topPadding: 8
                                bottomPadding: 8
                            }
                        }
                        // The AI switch's slot in rooms.
                        Item {
                            id: aiSlot
                            visible: m.isRoom
                            width: 40
                            height: 32
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }

                    // The right button: attach while there is nothing to send, else send.
                    Item {
                        id: rightButton
                        objectName: "rightButton"
                        readonly property bool sending: m.sendMode
                        Layout.preferredWidth: 42
                        Layout.preferredHeight: 42
                        Rectangle {
                            anchors.fill: parent
                            radius: 21
                            visible: rightButton.sending
                            color: Theme.accent
                        }
                        Text {
                            anchors.centerIn: parent
                            text: rightButton.sending ? "↑" : "⊕"
                            color: rightButton.sending ? Theme.onAccent : Theme.textSecondary
                            font.pixelSize: rightButton.sending ? 20 : 26
                            font.bold: rightButton.sending
                        }
                        MouseArea {
                            id: rightArea
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: {
                                if (rightButton.sending)
                                    m.send();
                            }
                        }
                        ToolTip.visible: rightArea.containsMouse
                        ToolTip.text: sending ? root.texts.send : root.texts.attach
                    }
                }
            }
        }
    }
}
