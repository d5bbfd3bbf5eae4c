import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Chat

// The chat view of the current thread: the mode bar, the host banner, the find bar, the message
// list with its "New message" pill, the approval, set-up and low-memory banners and the
// composer, all scaled by the chat font and lying under a file-drop target; the rules live in
// ChatSectionController and ChatPaneController.
DropArea {
    id: root
    readonly property alias model: m
    readonly property alias pane: pm
    readonly property alias input: input
    readonly property alias list: list
    readonly property alias findField: findBar.field
    readonly property alias findBar: findBar
    readonly property alias modeBar: modeBar
    readonly property alias hostBanner: hostBanner
    readonly property alias pill: pill
    readonly property alias picker: picker
    readonly property alias sendButton: rightButton
    readonly property alias snackBar: snackBar
    readonly property alias ai: ai
    readonly property alias overlays: overlays
    readonly property alias guestBar: guestBar
    readonly property alias proposalCard: proposalCard
    readonly property bool dragHover: dragHovering
    property bool dragHovering: false
    readonly property real fontScale: Math.min(ChatFontPrefs.scale, 2.0)
    readonly property var texts: m.texts
    readonly property var paneTexts: pm.texts
    // The "Where the AI runs" dialog; the section opens it and rebuilds when it closes.
    property Component configDialog: defaultConfigDialog
    property var openDialog: null
    // The rule audit dialog; the rule log button shows while one is given.
    property Component ruleLogDialog: null
    // Without a dialog of its own, the rule log opens in the app window's overlay.
    property bool ruleLogInWindow: true

    function openConfig() {
        if (!root.configDialog || root.openDialog)
            return
        root.openDialog = root.configDialog.createObject(root, { width: root.width, height: root.height })
        root.openDialog.closed.connect(() => {
            const d = root.openDialog
            root.openDialog = null
            d.destroy()
        })
        root.openDialog.snack.connect((text, error, ms) => snackBar.show(text, error, ms))
    }

    // The section's composer requests.
    function setComposer(text, cursor) {
        input.text = text
        input.cursorPosition = cursor
    }
    function editComposer(from, to, text, cursor) {
        if (to > from)
            input.remove(from, to)
        input.insert(from, text)
        input.cursorPosition = cursor
    }
    // The field's text, caret, selection and composition go to the section from C++ (the whole
    // draft as a script string at every report would keep the script collector busy).
    ComposerFieldFeed {
        id: feed
        field: input
        section: m
    }

    Component.onCompleted: m.voice.snack.connect((text, error, ms) => snackBar.show(text, error, ms))
    onEntered: root.dragHovering = true
    onExited: root.dragHovering = false
    onDropped: drop => {
        root.dragHovering = false
        if (drop.hasUrls)
            m.attach(drop.urls.map(u => u.toString()));
    }

    Component {
        id: defaultConfigDialog
        ChatConfigDialog {}
    }

    ChatSectionController {
        id: m
        findQuery: findBar.field.text
        framed: root.Window.window !== null
        onFindQueryChanged: if (findBar.field.text !== findQuery) findBar.field.text = findQuery
        onFocusEditor: input.forceActiveFocus()
        onFocusFind: findBar.field.forceActiveFocus()
        onFrameWanted: root.Window.window.update()
        onComposerTextRequested: (text, cursor) => root.setComposer(text, cursor)
        onComposerEditRequested: (from, to, text, cursor) => root.editComposer(from, to, text, cursor)
        onComposerCursorRequested: cursor => input.cursorPosition = cursor
        onMeasureWanted: list.report(ChatSectionController.ListMeasured)
        onPositionRequested: (row, mode) => list.show(row, mode)
        onContentYRequested: y => list.contentY = y
        onAnimateToNewest: y => list.animate(newestAnimation, y)
        onAnimateToHit: y => list.animate(hitAnimation, y)
    }

    // Qt 6.4's lint resolves neither Connections nor an animation's easing from Qt's own types here;
    // both work at run time.
    // qmllint disable
    // The frames the section's steps wait for.
    Connections {
        target: root.Window.window
        enabled: m.framePending
        function onFrameSwapped() { list.report(ChatSectionController.ListFrame) }
    }

    NumberAnimation {
        id: newestAnimation
        target: list
        property: "contentY"
        duration: 180
        easing.type: Easing.OutCubic
        onFinished: list.report(ChatSectionController.NewestSettled)
    }

    NumberAnimation {
        id: hitAnimation
        target: list
        property: "contentY"
        duration: 220
        easing.type: Easing.OutCubic
        onFinished: list.report(ChatSectionController.HitSettled)
    }
    // qmllint enable

    ChatPaneController {
        id: pm
        onSnack: (text, error, ms) => snackBar.show(text, error, ms)
        onConfigRequested: root.openConfig()
        onRuleLogRequested: {
            if (root.ruleLogDialog)
                root.ruleLogDialog.createObject(root, { width: root.width, height: root.height })
            else if (root.ruleLogInWindow)
                pm.openRuleLogInWindow()
        }
        onScrollToBottomRequested: m.scrollToBottom()
    }

    ChatAiControls {
        id: ai
        section: m
        snackHost: snackBar
        shown: root.visible
        onUnfocus: input.focus = false
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ModeBar {
            id: modeBar
            objectName: "modeBar"
            Layout.fillWidth: true
            pane: pm
            findOpen: m.findOpen
            ruleLog: root.ruleLogDialog !== null || root.ruleLogInWindow
            onFindToggled: m.findOpen ? m.closeFind() : m.openFind()
            onConfigRequested: root.openConfig()
        }

        HostBanner {
            id: hostBanner
            objectName: "hostBanner"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            pane: pm
        }

        FindBar {
            id: findBar
            objectName: "findBar"
            visible: m.findOpen && m.hasThread
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? implicitHeight : 0
            section: m
            texts: root.paneTexts
            fontScale: root.fontScale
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
                QoIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 44
                    height: 44
                    name: "forum"
                    color: Theme.textMuted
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

            Column {
                objectName: "emptyView"
                visible: m.hasThread && !m.showList
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 420)
                spacing: 8
                QoIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 40
                    height: 40
                    name: "forum"
                    color: Theme.textMuted
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: root.paneTexts.emptyTitle
                    color: Theme.textSecondary
                    font.pixelSize: 15 * root.fontScale
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: root.paneTexts.emptySubtitle
                    color: Theme.textMuted
                    font.pixelSize: 12.5 * root.fontScale
                    wrapMode: Text.Wrap
                }
            }

            ListView {
                id: list
                objectName: "messageList"
                // What the rows reach without outer ids.
                readonly property ChatPaneController pane: pm
                readonly property var paneTexts: pm.texts
                function openModelSheet(running) {
                    ai.openModelSheet(running)
                }
                function linkFailed(text) {
                    snackBar.show(text, true, 4000)
                }
                function copied(text) {
                    if (text !== "")
                        snackBar.show(text, false, 1000)
                }
                // What the section's scroll rules read, measured at each change of it: row 0's
                // lower edge and the current hit's row, NaN while not built.
                function report(change) {
                    const first = itemAtIndex(0), hit = m.hitRow >= 0 ? itemAtIndex(m.hitRow) : null
                    m.listChanged(change, contentY, originY, contentHeight, height, topMargin, bottomMargin,
                                  first ? first.y + first.height : NaN, hit ? hit.y : NaN, hit ? hit.height : NaN)
                }
                function show(row, mode) {
                    if (row < 0)
                        positionViewAtBeginning()
                    else
                        positionViewAtIndex(row, mode)
                }
                function animate(animation, y) {
                    animation.to = y
                    animation.restart()
                }
                // Rows that leave the view wait to show other messages as it scrolls; when more
                // wait than a scroll takes (a thread's first layout lets many go at once), they
                // are let go, after the list's own turn.
                property int pooledRows: 0
                function rowPooled(bubble) {
                    bubble.letGo()
                    if (++pooledRows === 40)
                        Qt.callLater(list.dropPool)
                }
                function rowReused() {
                    --pooledRows
                }
                function dropPool() {
                    reuseItems = false
                    reuseItems = true
                    pooledRows = 0
                }
                visible: m.hasThread && m.showList
                anchors.fill: parent
                leftMargin: 7
                rightMargin: 7
                topMargin: 14
                bottomMargin: 8
                spacing: 6
                verticalLayoutDirection: ListView.BottomToTop
                cacheBuffer: m.cacheBuffer
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                model: m.rows
                onContentYChanged: report(ChatSectionController.ListMoved)
                onHeightChanged: report(ChatSectionController.ListResized)
                onOriginYChanged: report(ChatSectionController.ListMeasured)
                onContentHeightChanged: report(ChatSectionController.ListMeasured)
                onCountChanged: report(ChatSectionController.ListMeasured)
                Component.onCompleted: report(ChatSectionController.ListMeasured)
                delegate: Column {
                    id: row
                    required property int rowKind
                    // The kind's name, for reading the rows (tests, logs).
                    required property string kind
                    required property var message
                    required property int messageIndex
                    required property bool hit
                    required property bool currentHit
                    required property var findTerms
                    required property string threadId
                    required property string dateChip
                    required property bool regenerate
                    required property bool modelControl
                    required property bool judgeControl
                    required property var transfer
                    readonly property var view: ListView.view
                    // The list's own width, known as the row is made: the attached view is set
                    // only once it is made, and a row first laid out at no width would show the
                    // list a row many times its height (its text one character a line).
                    width: root.list.width - 14 // qmllint disable unqualified
                    spacing: 4
                    ListView.onPooled: row.view.rowPooled(bubble)
                    ListView.onReused: row.view.rowReused()

                    Loader {
                        active: row.rowKind === ChatMessageRows.MessageRow && row.dateChip !== ""
                        visible: active
                        width: row.width
                        sourceComponent: DateChip {}
                        onLoaded: item.label = Qt.binding(() => row.dateChip)
                    }
                    Loader {
                        active: row.rowKind === ChatMessageRows.TransferRow
                        visible: active
                        width: row.width
                        sourceComponent: TransferCard {}
                        onLoaded: {
                            item.pane = row.view.pane
                            item.transfer = Qt.binding(() => row.transfer)
                        }
                    }
                    Loader {
                        active: row.rowKind === ChatMessageRows.TypingRow
                        visible: active
                        width: row.width
                        sourceComponent: TypingBubble {
                            objectName: "typingBubble"
                        }
                        onLoaded: {
                            item.pane = row.view.pane
                            item.modelTapped.connect(() => row.view.openModelSheet(true))
                        }
                    }
                    MessageBubble {
                        id: bubble
                        objectName: "messageBubble"
                        visible: row.rowKind === ChatMessageRows.MessageRow
                        width: row.width
                        height: visible ? implicitHeight : 0
                        message: row.message
                        messageIndex: row.messageIndex
                        threadId: row.threadId
                        findTerms: row.findTerms
                        currentHit: row.currentHit
                        modelControl: row.modelControl
                        judgeControl: row.judgeControl
                        onModelControlRequested: row.view.openModelSheet(row.view.pane.busy)
                        onJudgeControlRequested: row.view.pane.reclassAsTask()
                        onLinkFailed: (text) => row.view.linkFailed(text)
                        onCopied: (text) => row.view.copied(text)
                    }
                    Item {
                        objectName: "regenerate"
                        visible: row.rowKind === ChatMessageRows.MessageRow && row.regenerate
                        width: regen.width
                        height: visible ? 26 : 0
                        // Made only under the reply that offers it.
                        Loader {
                            id: regen
                            height: parent.height
                            active: row.rowKind === ChatMessageRows.MessageRow && row.regenerate
                            onLoaded: {
                                item.label = Qt.binding(() => row.view.paneTexts.regenerate)
                                item.clicked.connect(() => row.view.pane.regenerate())
                            }
                            sourceComponent: Item {
                                id: regenButton
                                property string label
                                signal clicked()
                                implicitWidth: regenRow.implicitWidth + 16
                                Row {
                                    id: regenRow
                                    x: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 4
                                    QoIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 14
                                        height: 14
                                        name: "refresh"
                                        color: Theme.textSecondary
                                    }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: regenButton.label
                                        color: Theme.textSecondary
                                        font.pixelSize: 12
                                        font.weight: Font.DemiBold
                                    }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    QoHandCursor {}
                                    onClicked: regenButton.clicked()
                                }
                            }
                        }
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

        // One banner per rule-held tool call of the thread.
        Repeater {
            model: m.hasThread ? pm.approvals : null
            onItemAdded: (i, item) => {
                item.allow.connect(() => pm.resolveApproval(item.approvalId, true))
                item.deny.connect(() => pm.resolveApproval(item.approvalId, false))
                item.allowText = Qt.binding(() => root.paneTexts.allow)
                item.denyText = Qt.binding(() => root.paneTexts.deny)
            }
            PaneBanner {
                id: approval
                required property string approvalId
                required title
                required detail
                property string allowText
                property string denyText
                signal allow()
                signal deny()
                objectName: "approvalBanner"
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                icon: "lock"
                ink: Theme.dangerInk
                fill: Theme.tint(Theme.danger)
                mono: true
                QoBtn {
                    objectName: "allowButton"
                    compact: true
                    label: approval.allowText
                    iconName: "check"
                    onClicked: approval.allow()
                }
                QoBtn {
                    objectName: "denyButton"
                    compact: true
                    kind: QoBtnKind.Secondary
                    label: approval.denyText
                    iconName: "block"
                    onClicked: approval.deny()
                }
            }
        }

        PaneBanner {
            id: setupBanner
            objectName: "setupBanner"
            visible: pm.setupHint !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? implicitHeight : 0
            icon: "info"
            title: pm.setupHint
            QoBtn {
                objectName: "setupHelp"
                compact: true
                label: root.paneTexts.help
                iconName: "open_external"
                onClicked: pm.openSetupHelp()
            }
            QoBtn {
                objectName: "setupSettings"
                compact: true
                kind: QoBtnKind.Secondary
                label: root.paneTexts.settings
                iconName: "tune"
                onClicked: root.openConfig()
            }
            trailing: ModeBarButton {
                objectName: "setupDismiss"
                icon: "close"
                iconSize: 14
                tip: root.paneTexts.dismiss
                onClicked: pm.clearSetupHint()
            }
        }

        PaneBanner {
            objectName: "lowMemoryBanner"
            visible: pm.lowMemory !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? implicitHeight : 0
            icon: "memory"
            fill: Theme.tint(Theme.warning)
            title: pm.lowMemory
        }

        AiProposalCard {
            id: proposalCard
            objectName: "proposalCard"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            ai: ai
        }

        GuestRoomBar {
            id: guestBar
            objectName: "guestBar"
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? implicitHeight : 0
            ai: ai
        }

        // The composer.
        Rectangle {
            objectName: "composer"
            visible: m.hasThread && ai.guestBar === ""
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
                    visible: m.quoteChips.count > 0
                    width: parent.width
                    spacing: 6
                    Repeater {
                        model: m.quoteChips
                        onItemAdded: (i, item) => {
                            item.fontScale = Qt.binding(() => root.fontScale);
                            item.removed.connect(() => m.removeQuote(i));
                        }
                        ComposerChip {
                            required label
                            required property bool ai
                            glyph: ai ? "✦" : "❝"
                        }
                    }
                }

                Flow {
                    objectName: "attachmentChips"
                    visible: m.attachmentChips.count > 0
                    width: parent.width
                    spacing: 6
                    Repeater {
                        model: m.attachmentChips
                        onItemAdded: (i, item) => {
                            item.fontScale = Qt.binding(() => root.fontScale);
                            item.removed.connect(() => m.removeAttachment(i));
                        }
                        ComposerChip {
                            required label
                            required property bool image
                            glyph: image ? "▣" : "▤"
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

                    VoiceToggle {
                        objectName: "voiceToggle"
                        voice: m.voice
                        Layout.preferredWidth: implicitWidth
                    }
                    RecordingBar {
                        objectName: "recordingBar"
                        voice: m.voice
                        visible: m.voice.recording
                        Layout.fillWidth: true
                    }
                    VoiceBar {
                        objectName: "voiceBar"
                        voice: m.voice
                        visible: m.voice.voiceMode && !m.voice.recording
                        // Only while it shows: its label would lay out the whole draft on every key.
                        composerText: m.voice.voiceMode ? input.text : ""
                        toAi: !m.isRoom || m.aiOn
                        fontScale: root.fontScale
                        Layout.fillWidth: true
                    }

                    Rectangle {
                        id: field
                        visible: !m.voice.recording && !m.voice.voiceMode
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
                                Keys.onPressed: e => e.accepted = m.composerKey(e.key, e.modifiers, e.isAutoRepeat)
                                onTextChanged: feed.report()
                                onCursorPositionChanged: feed.report()
                                onSelectionStartChanged: feed.report()
                                onSelectionEndChanged: feed.report()
                                onPreeditTextChanged: feed.report()
                                onActiveFocusChanged: m.composerFocused(activeFocus)
                            }
                        }
                        // The AI switch's slot in rooms.
                        AiSwitch {
                            id: aiSlot
                            objectName: "aiSwitch"
                            visible: m.isRoom
                            width: 40
                            height: 32
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            ai: ai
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
                                else
                                    ai.openAttachSheet();
                            }
                        }
                        ToolTip.visible: rightArea.containsMouse
                        ToolTip.text: sending ? root.texts.send : root.texts.attach
                    }
                }
            }
        }
    }

    // The voice side's questions.
    RecordingDialog {
        voice: m.voice
        anchors.fill: parent
    }

    // Over the whole pane while files are dragged over it; it takes no pointer input.
    Rectangle {
        objectName: "dropOverlay"
        visible: root.dragHovering
        anchors.fill: parent
        anchors.margins: 10
        radius: 14
        color: Qt.rgba(Theme.chatBg.r, Theme.chatBg.g, Theme.chatBg.b, 0.92)
        border.width: 2
        border.color: Theme.accent
        Column {
            anchors.centerIn: parent
            spacing: 10
            QoIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 44
                height: 44
                name: "download"
                color: Theme.accent
            }
            Text {
                text: root.paneTexts.drop
                color: Theme.accent
                font.pixelSize: 15
                font.bold: true
            }
        }
    }

    // The model and attach sheets, the upload approval, the delete question and the query prompt.
    AiOverlays {
        id: overlays
        anchors.fill: parent
        ai: ai
    }

    ChatSnack {
        id: snackBar
        objectName: "snackBar"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 90
    }
}
