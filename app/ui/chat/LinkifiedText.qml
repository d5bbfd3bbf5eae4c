import QtQuick
import Torvane.Kit
import Torvane.Chat

// A stretch of a message's text outside fenced blocks: read-only, selectable, with inline code,
// bold, links, highlights, find words and mentions; a right click or long press opens the
// compact selection menu.
TextEdit {
    id: root
    property string segment: ""
    property string fullText: segment
    property var findTerms: []
    property var highlights: []
    property string threadId: ""
    property int messageIndex: -1
    property bool fromUser: true
    property string sender: ""
    property string botLabel: ""
    property int pixelSize: 14
    readonly property LinkifiedTextState textState: linkState
    signal linkFailed(string text)

    readOnly: true
    selectByMouse: true
    wrapMode: linkState.wrapAnywhere ? TextEdit.WrapAnywhere : TextEdit.Wrap
    textFormat: TextEdit.RichText
    color: Theme.textPrimary
    selectionColor: Theme.tint(Theme.accent, 0.45)
    selectedTextColor: Theme.textPrimary
    font.family: Theme.fontFamily
    font.pixelSize: pixelSize

    LinkifiedTextState {
        id: linkState
        target: root
        segment: root.segment
        fullText: root.fullText
        findTerms: root.findTerms
        highlights: root.highlights
        threadId: root.threadId
        messageIndex: root.messageIndex
        fromUser: root.fromUser
        sender: root.sender
        botLabel: root.botLabel
        pixelSize: root.pixelSize
        linkColor: Theme.accent
        onLinkFailed: text => root.linkFailed(text)
        onOtherAiRequested: text => sheet.show(text)
        onMenuRequested: (x, y) => menu.showAt(x, y, root.selectedText)
    }

    CompactSelectionMenu {
        id: menu
        parent: null
        owner: root
        textState: linkState
        onChosen: {
            root.deselect()
        }
    }
    OtherAiSheet {
        id: sheet
        owner: root
        textState: linkState
    }
}
