import QtQuick
import Torvane.Chat

// One piece of a rich message: a code block or linkified text, as wide as the message.
Loader {
    id: piece
    required property var modelData
    // The RichMessage it is made in (its type here would make the two files a cycle), known before
    // its text is made, so that the text is written once at its final width.
    property var owner: parent

    function relayFailure(text) {
        if (piece.owner)
            piece.owner.linkFailed(text)
    }

    // Sized by the piece, not by the loader: a loader of a set width reads the text's implicit
    // width, which lays the document out a second time, unwrapped, on every change.
    sourceComponent: piece.modelData.code ? codeComponent : textComponent
    // Made on demand in this file's scope: they read its ids (qmllint 6.4 does not follow them).
    // qmllint disable unqualified
    Component {
        id: codeComponent
        CodeBlock {
            width: piece.owner ? piece.owner.width : 0
            code: piece.modelData.text
            language: piece.modelData.language
        }
    }
    Component {
        id: textComponent
        LinkifiedText {
            width: piece.owner ? piece.owner.width : 0
            segment: piece.modelData.text
            fullText: piece.owner ? piece.owner.text : ""
            findTerms: piece.owner ? piece.owner.findTerms : []
            highlights: piece.owner ? piece.owner.highlights : []
            threadId: piece.owner ? piece.owner.threadId : ""
            messageIndex: piece.owner ? piece.owner.messageIndex : -1
            fromUser: piece.owner ? piece.owner.fromUser : true
            sender: piece.owner ? piece.owner.sender : ""
            botLabel: piece.owner ? piece.owner.botLabel : ""
            pixelSize: piece.owner ? piece.owner.pixelSize : 14
            onLinkFailed: text => piece.relayFailure(text)
        }
    }
    // qmllint enable unqualified
}
