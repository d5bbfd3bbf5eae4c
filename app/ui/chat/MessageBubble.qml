import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Torvane.Kit
import Torvane.Chat

// One message of the thread: a notice pill, a folded process, nothing, or a bubble on the
// speaker's side stacking its header, marks, name, attachments, text, link preview, action
// log, guide button and time.
Item {
    id: root
    required property var message
    property int messageIndex: -1
    property string threadId: ""
    property var findTerms: []
    property bool currentHit: false
    // The pane offers the model and judge controls of this reply; a chip tap asks for them.
    property bool modelControl: false
    property bool judgeControl: false
    signal modelControlRequested()
    signal judgeControlRequested()
    property real fontScale: ChatFontPrefs.scale
    // The attachment view, given `attachment`, `threadId` and `originVid` by its loader.
    property Component attachmentDelegate: attachmentViewComp
    Component {
        id: attachmentViewComp
        AttachmentView {}
    }
    signal linkFailed(string text)
    signal copied(string text)

    readonly property alias bubble: bm
    readonly property bool hasMenu: bm.menuItems.length > 0
    readonly property var shows: bm.shows
    // The bubble's frame while it draws one.
    readonly property Item frame: made.frame
    // Made at the first request for it.
    readonly property Menu menu: made.menu
    // Only the drawing the message has is made: the notice pill, the folded process or the frame
    // with its parts.
    QtObject {
        id: made
        property Menu menu: null
        property Item notice: null
        property Item process: null
        property Item frame: null
        property var parts: []
        // Drawn from the bubble's completion on: by then the text's width is measured.
        property bool complete: false
    }
    readonly property real maxWidth: Math.min(520 * root.fontScale, root.width)
    readonly property real innerMax: root.maxWidth - 28

    BubbleController {
        id: bm
        message: root.message
        currentHit: root.currentHit
        modelControl: root.modelControl
        judgeControl: root.judgeControl
        onModelControlRequested: root.modelControlRequested()
        onJudgeControlRequested: root.judgeControlRequested()
        onLinkFailed: text => root.linkFailed(text)
        onMessageChanged: root.draw()
        onPartsChanged: root.makeParts()
        rowWidth: root.width
        innerMax: root.innerMax
        unwrapped: measure.implicitWidth
        pixelSize: Math.round(14 * root.fontScale)
        findTerms: root.findTerms
        threadId: root.threadId
        messageIndex: root.messageIndex
        attachmentView: root.attachmentDelegate
    }

    implicitWidth: parent ? parent.width : 520
    implicitHeight: bm.drawing === "notice" ? (made.notice ? made.notice.height : 0) + 6
                    : bm.drawing === "process" ? (made.process ? made.process.implicitHeight : 0)
                    : bm.drawing === "bubble" ? (made.frame ? made.frame.height : 0) + 4 : 0

    function withAlpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a);
    }

    // Opens the bubble menu at a point of the bubble; nothing when there is nothing to copy.
    function showMenu(x, y) {
        if (!made.menu)
            made.menu = menuComp.createObject(root, { bubble: bm, bubbleItem: root })
        if (!root.hasMenu)
            return;
        made.menu.popup(root, x, y);
    }

    Component.onCompleted: {
        made.complete = true
        root.draw()
    }
    // Makes the drawing the message asks for, once; each shows while the message has it.
    function draw() {
        if (!made.complete)
            return
        const drawing = bm.drawing
        if (drawing === "notice" && !made.notice)
            made.notice = noticeComp.createObject(root)
        else if (drawing === "process" && !made.process)
            made.process = processComp.createObject(root)
        else if (drawing === "bubble" && !made.frame)
            made.frame = frameComp.createObject(root)
    }

    // The text's unwrapped width, so that short messages get narrow bubbles. Declared before the
    // frame is made, so that it is complete (and known) when the frame makes its parts.
    Text {
        id: measure
        visible: false
        text: root.shows.text === true ? bm.cleanedText : ""
        textFormat: Text.PlainText
        font.pixelSize: Math.round(14 * root.fontScale)
    }

    // Made on demand in this file's scope: they read its ids (qmllint 6.4 does not follow them).
    // qmllint disable unqualified
    Component {
        id: noticeComp
        Rectangle {
            id: pill
            visible: bm.drawing === "notice"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 3
            width: Math.min(noticeText.implicitWidth + 24, bm.rowWidth - 40)
            height: noticeText.implicitHeight + 10
            radius: 10
            color: bm.noticeFill
            Text {
                id: noticeText
                anchors.centerIn: parent
                width: Math.min(implicitWidth, bm.rowWidth - 64)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: bm.cleanedText
                color: bm.noticeInk
                font.pointSize: 12.5
            }
        }
    }

    Component {
        id: processComp
        FoldedProcess {
            visible: bm.drawing === "process"
            width: root.width
            bubble: bm
        }
    }

    // The frame is its outline; the parts stack in it.
    Component {
        id: frameComp
        Shape {
            id: frame
            readonly property alias stack: stack
            readonly property real bl: bm.own ? 14 : 4
            readonly property real br: bm.own ? 4 : 14
            visible: bm.drawing === "bubble"
            x: bm.own ? root.width - width : 0
            y: 2
            width: Math.min(root.maxWidth, Math.max(stack.implicitWidth, 60) + 28)
            height: stack.implicitHeight + 20
            opacity: bm.superseded ? 0.6 : 1
            Component.onCompleted: root.makeParts(frame)

            ShapePath {
                fillColor: bm.background
                strokeColor: bm.borderWidth > 0 ? bm.borderColor : Theme.transparent
                strokeWidth: bm.borderWidth > 0 ? bm.borderWidth : -1
                startX: 14
                startY: 0
                PathLine { x: frame.width - 14; y: 0 }
                PathArc { x: frame.width; y: 14; radiusX: 14; radiusY: 14 }
                PathLine { x: frame.width; y: frame.height - frame.br }
                PathArc { x: frame.width - frame.br; y: frame.height; radiusX: frame.br; radiusY: frame.br }
                PathLine { x: frame.bl; y: frame.height }
                PathArc { x: 0; y: frame.height - frame.bl; radiusX: frame.bl; radiusY: frame.bl }
                PathLine { x: 0; y: 14 }
                PathArc { x: 14; y: 0; radiusX: 14; radiusY: 14 }
            }

            MouseArea {
                id: menuArea
                anchors.fill: parent
                // Both buttons (the secondary opens the menu); set by name for qmllint 6.4.
                Component.onCompleted: menuArea["acceptedButtons"] = bm.menuButtons
                onClicked: mouse => {
                    if (mouse.button === bm.secondaryButton)
                        root.showMenu(mouse.x + frame.x, mouse.y + frame.y);
                }
                onPressAndHold: mouse => root.showMenu(mouse.x + frame.x, mouse.y + frame.y)
            }

            // The rows this message shows, in their order (made by makeParts).
            Column {
                id: stack
                x: 14
                y: 10
                width: frame.width - 28
                spacing: 6
            }
        }
    }
    // qmllint enable unqualified

    function partComponent(part) {
        switch (part) {
        case BubbleParts.OrderHeaderPart:
        case BubbleParts.QueryHeaderPart: return headerPart
        case BubbleParts.BotAuthorPart: return botAuthorPart
        case BubbleParts.RerunTagPart: return rerunTagPart
        case BubbleParts.MarksPart: return marksPart
        case BubbleParts.SenderNamePart: return senderNamePart
        case BubbleParts.AttachmentsPart: return attachmentsPart
        case BubbleParts.TextPart: return bm.prose ? prosePart : textPart
        case BubbleParts.LinkPreviewPart: return linkPreviewPart
        case BubbleParts.ActionLogPart: return actionLogPart
        case BubbleParts.GuideButtonPart: return guideButtonPart
        case BubbleParts.TimePart: return timePart
        }
        return null
    }

    // Makes the parts in the frame's stack, in their order, anew when they change; each reads
    // all it shows from the bubble (bound as it is made).
    function makeParts(frame) {
        const f = frame ? frame : made.frame
        if (!f)
            return
        for (const old of made.parts) {
            old.visible = false
            old.destroy()
        }
        const parts = []
        for (const part of bm.partKinds)
            parts.push(root.partComponent(part).createObject(f.stack))
        made.parts = parts
    }

    component HeaderPart: Row {
        id: header
        required property BubbleController bubble
        readonly property var shows: header.bubble.shows
        readonly property bool order: header.shows.orderHeader === true
        spacing: 6
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: header.order ? "☰" : "✉"
            color: Theme.aiInk
            font.pointSize: 9
        }
        BubbleChip {
            text: header.bubble.headerChip
            ink: Theme.aiInk
            fill: Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.18)
            weight: Font.ExtraBold
        }
        Text {
            width: Math.min(implicitWidth, header.bubble.innerMax - 120)
            text: header.bubble.headerLine
            color: Theme.aiInk
            font.family: Theme.headingFamily
            font.pointSize: 11.5
            font.bold: true
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    component BotAuthorPart: Row {
        id: author
        required property BubbleController bubble
        spacing: 6
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "⚙"
            color: Theme.accent
            font.pointSize: 9
        }
        Text {
            width: Math.min(implicitWidth, author.bubble.innerMax - 160)
            text: author.bubble.botLabel
            color: Theme.accent
            font.family: Theme.headingFamily
            font.pointSize: 11.5
            font.bold: true
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Repeater {
            model: author.bubble.botChips
            BubbleChip {
                required property var modelData
                text: modelData.text
                ink: modelData.ink
                fill: modelData.fill
            }
        }
    }

    component RerunTagPart: BubbleChip {
        id: rerun
        required property BubbleController bubble
        radius: 7
        text: rerun.bubble.rerunTag
        ink: Theme.accentInk
        fill: Theme.tint(Theme.accent)
        pointSize: 10.5
    }

    component MarksPart: Flow {
        id: marks
        required property BubbleController bubble
        width: marks.bubble.innerMax
        spacing: 4
        Repeater {
            model: marks.bubble.marks
            BubbleChip {
                required property var modelData
                text: modelData.text
                ink: modelData.ink
                fill: modelData.fill
            }
        }
    }

    component SenderNamePart: Text {
        id: senderName
        required property BubbleController bubble
        text: senderName.bubble.senderName
        color: Theme.accentInk
        font.family: Theme.headingFamily
        font.pointSize: 11.5
        font.bold: true
    }

    component AttachmentsPart: Column {
        id: attachments
        required property BubbleController bubble
        spacing: 6
        Repeater {
            model: attachments.bubble.attachmentView ? attachments.bubble.attachments : []
            onItemAdded: (index, item) => attachments.wire(item)
            delegate: Loader {
                required property string modelData
                property string attachment: modelData
                property string threadId: ""
                property real originVid: 0
            }
        }
        // A row's loader was made: it gets its view and the view its attachment.
        function wire(item) {
            const bubble = attachments.bubble;
            item.threadId = bubble.threadId;
            item.originVid = bubble.originVid;
            item.sourceComponent = bubble.attachmentView;
            const view = item.item;
            if (view && view.hasOwnProperty("attachment")) {
                view.attachment = item.attachment;
                view.threadId = bubble.threadId;
                view.originVid = item.originVid;
                if (view.snack)
                    view.snack.connect((text) => bubble.linkFailed(text));
            }
        }
    }

    component TextPart: RichMessage {
        id: prose
        required property BubbleController bubble
        width: Math.min(prose.bubble.unwrapped + 8, prose.bubble.innerMax)
        text: prose.bubble.cleanedText
        findTerms: prose.bubble.findTerms
        threadId: prose.bubble.threadId
        messageIndex: prose.bubble.messageIndex
        pixelSize: prose.bubble.pixelSize
        onLinkFailed: text => prose.bubble.linkFailed(text)
        highlights: prose.bubble.highlights
        fromUser: prose.bubble.fromUser
        sender: prose.bubble.sender
        botLabel: prose.bubble.botLabel
    }

    // A text without fenced blocks: the linkified text alone.
    component ProsePart: LinkifiedText {
        id: plain
        required property BubbleController bubble
        width: Math.min(plain.bubble.unwrapped + 8, plain.bubble.innerMax)
        segment: plain.bubble.cleanedText
        findTerms: plain.bubble.findTerms
        highlights: plain.bubble.highlights
        threadId: plain.bubble.threadId
        messageIndex: plain.bubble.messageIndex
        fromUser: plain.bubble.fromUser
        sender: plain.bubble.sender
        botLabel: plain.bubble.botLabel
        pixelSize: plain.bubble.pixelSize
        onLinkFailed: text => plain.bubble.linkFailed(text)
    }

    component LinkPreviewPart: LinkPreviewCard {
        id: preview
        required property BubbleController bubble
        url: preview.bubble.firstUrl
    }

    component ActionLogPart: ActionLog {
        id: log
        width: log.bubble.innerMax
    }

    component GuideButtonPart: Rectangle {
        id: guide
        required property BubbleController bubble
        width: guideRow.implicitWidth + 20
        height: guideRow.implicitHeight + 10
        radius: 8
        color: Theme.transparent
        border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.6)
        Row {
            id: guideRow
            anchors.centerIn: parent
            spacing: 6
            Text {
                text: guide.bubble.guideLabel
                color: Theme.accent
                font.pointSize: 13
            }
            Text {
                text: "→"
                color: Theme.accent
                font.pointSize: 13
            }
        }
        TapHandler {
            onTapped: guide.bubble.pressGuide()
        }
    }

    // The time at the stack's right end, the queued mark before it.
    component TimePart: Text {
        id: time
        required property BubbleController bubble
        x: time.parent ? time.parent.width - time.width : 0
        height: Math.max(time.implicitHeight, queuedMark.visible ? queuedMark.implicitHeight : 0)
        text: time.bubble.timeText
        color: time.bubble.timeInk
        font.pointSize: 10
        Text {
            id: queuedMark
            visible: time.bubble.queued
            x: -width - 3
            text: "◷"
            color: time.bubble.timeInk
            font.pointSize: 8
        }
    }

    // qmllint disable unqualified
    Component { id: headerPart; HeaderPart { bubble: bm } }
    Component { id: botAuthorPart; BotAuthorPart { bubble: bm } }
    Component { id: rerunTagPart; RerunTagPart { bubble: bm } }
    Component { id: marksPart; MarksPart { bubble: bm } }
    Component { id: senderNamePart; SenderNamePart { bubble: bm } }
    Component { id: attachmentsPart; AttachmentsPart { bubble: bm } }
    Component { id: textPart; TextPart { bubble: bm } }
    Component { id: prosePart; ProsePart { bubble: bm } }
    Component { id: linkPreviewPart; LinkPreviewPart { bubble: bm } }
    Component { id: actionLogPart; ActionLogPart { bubble: bm } }
    Component { id: guideButtonPart; GuideButtonPart { bubble: bm } }
    Component { id: timePart; TimePart { bubble: bm } }
    // qmllint enable unqualified

    Component {
        id: menuComp
        Menu {
            id: menu
            property BubbleController bubble: null
            property Item bubbleItem: null
            // In no window until it pops up over the bubble.
            parent: null
            // Its rows are made as it opens.
            Repeater {
                model: menu.visible ? menu.bubble.menuItems : []
                onItemAdded: (index, item) => item.owner = menu.bubbleItem
                MenuItem {
                    required property var modelData
                    property var owner: null
                    text: modelData.label
                    height: 40
                    font.pointSize: 13
                    onTriggered: owner.copied(owner.bubble.choose(modelData.value))
                }
            }
        }
    }
}
