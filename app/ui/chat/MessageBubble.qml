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
    readonly property bool hasMenu: bm.hasMenu
    // Read by tests only: an alias reads the map when asked, not as the bubble is made.
    property alias shows: bm.shows
    readonly property alias frame: frame
    // Made at the first request for it.
    readonly property Menu menu: made.menu
    QtObject {
        id: made
        property Menu menu: null
    }

    BubbleController {
        id: bm
        message: root.message
        currentHit: root.currentHit
        modelControl: root.modelControl
        judgeControl: root.judgeControl
        onModelControlRequested: root.modelControlRequested()
        onJudgeControlRequested: root.judgeControlRequested()
        onLinkFailed: text => root.linkFailed(text)
        rowWidth: root.width
        innerMax: frame.innerMax
        unwrapped: measure.implicitWidth
        pixelSize: Math.round(14 * root.fontScale)
        findTerms: root.findTerms
        threadId: root.threadId
        messageIndex: root.messageIndex
        attachmentView: root.attachmentDelegate
    }

    implicitWidth: parent ? parent.width : 520
    implicitHeight: bm.drawingKind === BubbleController.NoticeDrawing ? notice.height + 6
                    : bm.drawingKind === BubbleController.ProcessDrawing ? process.implicitHeight
                    : bm.drawingKind === BubbleController.BubbleDrawing ? frame.height + 4 : 0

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

    // The list keeps the row to show another message: what was opened or unfolded here closes.
    function letGo() {
        if (made.menu)
            made.menu.close()
        if (process.item)
            process.item.expanded = false
        for (let i = 0; i < stack.children.length; ++i) {
            const part = stack.children[i].made
            if (part && part.expanded === true)
                part.expanded = false
            const text = part as RichMessage
            if (text)
                text.letGo()
        }
    }

    // The notice pill is made only for its drawing.
    Loader {
        id: notice
        active: bm.drawingKind === BubbleController.NoticeDrawing
        visible: active
        anchors.horizontalCenter: parent.horizontalCenter
        y: 3
        onLoaded: item.bubble = bm
        sourceComponent: Rectangle {
            id: pill
            property BubbleController bubble: null
            readonly property real rowWidth: pill.bubble ? pill.bubble.rowWidth : 0
            width: Math.min(noticeText.implicitWidth + 24, pill.rowWidth - 40)
            height: noticeText.implicitHeight + 10
            radius: 10
            color: pill.bubble ? pill.bubble.noticeFill : Theme.transparent
            Text {
                id: noticeText
                anchors.centerIn: parent
                width: Math.min(implicitWidth, pill.rowWidth - 64)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: pill.bubble ? pill.bubble.cleanedText : ""
                color: pill.bubble ? pill.bubble.noticeInk : Theme.transparent
                font.pointSize: 12.5
            }
        }
    }

    // So is the folded process.
    Loader {
        id: process
        active: bm.drawingKind === BubbleController.ProcessDrawing
        visible: active
        width: root.width
        onLoaded: item.bubble = bm
        sourceComponent: FoldedProcess {}
    }

    Item {
        id: frame
        readonly property real maxWidth: Math.min(520 * root.fontScale, root.width)
        readonly property real innerMax: maxWidth - 28
        visible: bm.drawingKind === BubbleController.BubbleDrawing
        x: bm.own ? root.width - width : 0
        y: 2
        width: Math.min(maxWidth, Math.max(stack.implicitWidth, 60) + 28)
        height: stack.implicitHeight + 20
        opacity: bm.superseded ? 0.6 : 1

        Shape {
            id: outline
            readonly property real bl: bm.own ? 14 : 4
            readonly property real br: bm.own ? 4 : 14
            anchors.fill: parent
            ShapePath {
                fillColor: bm.background
                strokeColor: bm.borderWidth > 0 ? bm.borderColor : Theme.transparent
                strokeWidth: bm.borderWidth > 0 ? bm.borderWidth : -1
                startX: 14
                startY: 0
                PathLine { x: outline.width - 14; y: 0 }
                PathArc { x: outline.width; y: 14; radiusX: 14; radiusY: 14 }
                PathLine { x: outline.width; y: outline.height - outline.br }
                PathArc { x: outline.width - outline.br; y: outline.height; radiusX: outline.br; radiusY: outline.br }
                PathLine { x: outline.bl; y: outline.height }
                PathArc { x: 0; y: outline.height - outline.bl; radiusX: outline.bl; radiusY: outline.bl }
                PathLine { x: 0; y: 14 }
                PathArc { x: 14; y: 0; radiusX: 14; radiusY: 14 }
            }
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

        Column {
            id: stack
            objectName: "stack"
            x: 14
            y: 10
            width: frame.width - 28
            spacing: 6

            // Only the rows this message shows are made, in their order. The repeater itself
            // draws nothing: hidden, the scene graph leaves it out (what it makes is the stack's).
            Repeater {
                visible: false
                model: bm.parts
                onItemAdded: (index, item) => root.makePart(item)
                delegate: Item {
                    id: slot
                    required property int part
                    property Item made: null
                    width: slot.made ? slot.made.width : 0
                    height: slot.made ? slot.made.height : 0
                    // The time stands at the right end.
                    x: slot.part === BubbleParts.TimePart && slot.parent ? slot.parent.width - slot.width : 0
                    // The link preview takes room once its page is known.
                    visible: slot.part !== BubbleParts.LinkPreviewPart
                             || (slot.made !== null && (slot.made as LinkPreviewCard).ready)
                }
            }
        }

        // The text's unwrapped width, so that short messages get narrow bubbles. Declared after
        // the stack, so that it is complete (and knows its width) when the stack makes its parts.
        Text {
            id: measure
            visible: false
            text: bm.showsText ? bm.cleanedText : ""
            textFormat: Text.PlainText
            font.pixelSize: Math.round(14 * root.fontScale)
        }
    }

    function partComponent(part) {
        switch (part) {
        case BubbleParts.OrderHeaderPart:
        case BubbleParts.QueryHeaderPart: return headerPart
        case BubbleParts.BotAuthorPart: return botAuthorPart
        case BubbleParts.RerunTagPart: return rerunTagPart
        case BubbleParts.MarksPart: return marksPart
        case BubbleParts.SenderNamePart: return senderNamePart
        case BubbleParts.AttachmentsPart: return attachmentsPart
        case BubbleParts.TextPart: return textPart
        case BubbleParts.LinkPreviewPart: return linkPreviewPart
        case BubbleParts.ActionLogPart: return actionLogPart
        case BubbleParts.GuideButtonPart: return guideButtonPart
        case BubbleParts.TimePart: return timePart
        }
        return null
    }

    // Makes a part in its slot; it reads all it shows from the bubble.
    function makePart(slot) {
        slot.made = root.partComponent(slot.part).createObject(slot, { bubble: bm })
    }

    component HeaderPart: Row {
        id: header
        required property BubbleController bubble
        readonly property bool order: header.bubble.orderHeader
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
                required property string chipText
                required property color chipInk
                required property color chipFill
                text: chipText
                ink: chipInk
                fill: chipFill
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
                required property string chipText
                required property color chipInk
                required property color chipFill
                text: chipText
                ink: chipInk
                fill: chipFill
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

    component TimePart: Row {
        id: time
        required property BubbleController bubble
        spacing: 3
        Text {
            visible: time.bubble.queued
            text: "◷"
            color: time.bubble.timeInk
            font.pointSize: 8
        }
        Text {
            text: time.bubble.timeText
            color: time.bubble.timeInk
            font.pointSize: 10
        }
    }

    Component { id: headerPart; HeaderPart {} }
    Component { id: botAuthorPart; BotAuthorPart {} }
    Component { id: rerunTagPart; RerunTagPart {} }
    Component { id: marksPart; MarksPart {} }
    Component { id: senderNamePart; SenderNamePart {} }
    Component { id: attachmentsPart; AttachmentsPart {} }
    Component { id: textPart; TextPart {} }
    Component { id: linkPreviewPart; LinkPreviewPart {} }
    Component { id: actionLogPart; ActionLogPart {} }
    Component { id: guideButtonPart; GuideButtonPart {} }
    Component { id: timePart; TimePart {} }

    Component {
        id: menuComp
        QoMenu {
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
