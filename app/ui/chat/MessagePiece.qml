import QtQuick
import Torvane.Chat

// One piece of a rich message: a code block or linkified text.
Item {
    id: piece
    required property var modelData
    // The RichMessage it is made in (its type here would make the two files a cycle), known before
    // its text is made, so that the text is written once at its final width.
    property var owner: parent

    function fill() {
        // Sized by the piece, not the loader: a loader of a set width reads the text's implicit
        // width, which lays the document out a second time, unwrapped, on every change.
        loader.item.width = Qt.binding(() => piece.width)
        if (piece.modelData.code) {
            const block = loader.item as CodeBlock
            block.code = piece.modelData.text
            block.language = piece.modelData.language
            return
        }
        const text = loader.item as LinkifiedText
        text.segment = piece.modelData.text
        text.fullText = Qt.binding(() => piece.owner ? piece.owner.text : "")
        text.findTerms = Qt.binding(() => piece.owner ? piece.owner.findTerms : [])
        text.highlights = Qt.binding(() => piece.owner ? piece.owner.highlights : [])
        text.threadId = Qt.binding(() => piece.owner ? piece.owner.threadId : "")
        text.messageIndex = Qt.binding(() => piece.owner ? piece.owner.messageIndex : -1)
        text.fromUser = Qt.binding(() => piece.owner ? piece.owner.fromUser : true)
        text.sender = Qt.binding(() => piece.owner ? piece.owner.sender : "")
        text.botLabel = Qt.binding(() => piece.owner ? piece.owner.botLabel : "")
        text.pixelSize = Qt.binding(() => piece.owner ? piece.owner.pixelSize : 14)
        text.linkFailed.connect(piece.relayFailure)
    }
    function relayFailure(text) {
        if (piece.owner)
            piece.owner.linkFailed(text)
    }

    width: owner ? owner.width : 0
    implicitHeight: loader.implicitHeight

    Loader {
        id: loader
        sourceComponent: piece.modelData.code ? codeComponent : textComponent
        onLoaded: piece.fill()
    }
    Component {
        id: codeComponent
        CodeBlock {}
    }
    Component {
        id: textComponent
        LinkifiedText {}
    }
}
