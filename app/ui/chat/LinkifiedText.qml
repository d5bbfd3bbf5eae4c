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
    // The message the segment is part of (a RichMessage: its text, threadId, messageIndex,
    // fromUser, sender and botLabel), read by the menu in place of the properties above.
    property QtObject message: null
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
        findTerms: root.findTerms
        highlights: root.highlights
        pixelSize: root.pixelSize
        message: root.message
        linkColor: Theme.accent
        onLinkFailed: text => root.linkFailed(text)
        onOtherAiRequested: text => root.otherAiSheet().show(text)
        onMenuRequested: (x, y) => root.selectionMenu().showAt(x, y, root.selectedText)
    }

    // Written once it is complete (its own completion set its empty text).
    Component.onCompleted: linkState.writeOnce()

    // The selection menu and the other-AI sheet, made the first time they are asked for: a list
    // of many texts would otherwise make two popups for every text it shows.
    property CompactSelectionMenu madeMenu: null
    property OtherAiSheet madeSheet: null
    function selectionMenu() {
        if (!root.madeMenu) {
            root.madeMenu = menuComp.createObject(root, { owner: root, textState: linkState })
            root.madeMenu.chosen.connect(root.deselect)
        }
        return root.madeMenu
    }
    // The view keeps the text to show another message: its selection menu closes.
    function letGo() {
        if (root.madeMenu)
            root.madeMenu.close()
    }
    function otherAiSheet() {
        if (!root.madeSheet)
            root.madeSheet = sheetComp.createObject(root, { owner: root, textState: linkState })
        return root.madeSheet
    }
    Component {
        id: menuComp
        CompactSelectionMenu {
            parent: null
        }
    }
    Component {
        id: sheetComp
        OtherAiSheet {}
    }
}
