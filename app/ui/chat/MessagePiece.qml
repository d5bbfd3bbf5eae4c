import QtQuick
import Torvane.Chat

// One piece of a rich message: a code block or linkified text.
Item {
    id: piece
    required property var modelData
    // The RichMessage it is made in (its type here would make the two files a cycle), known before
    // its text is made, so that the text is written once at its final width.
    property var owner: parent

    function relayFailure(text) {
        if (piece.owner)
            piece.owner.linkFailed(text)
    }

    // Passed on to the text (a code block keeps nothing open).
    function letGo() {
        const text = loader.item as LinkifiedText
        if (text)
            text.letGo()
    }

    width: owner ? owner.width : 0
    implicitHeight: loader.implicitHeight

    // Sized by the piece, not the loader: a loader of a set width reads the text's implicit width,
    // which lays the document out a second time, unwrapped, on every change.
    Loader {
        id: loader
        sourceComponent: piece.modelData.code ? codeComponent : textComponent
    }
    // The components bind to the piece itself (qmllint 6.4 takes any outer id inside one for an
    // unqualified access).
    // qmllint disable unqualified
    Component {
        id: codeComponent
        CodeBlock {
            width: piece.width
            code: piece.modelData.text
            language: piece.modelData.language
        }
    }
    // The menu reads the message from the owner; the document depends only on these.
    Component {
        id: textComponent
        LinkifiedText {
            width: piece.width
            segment: piece.modelData.text
            message: piece.owner
            findTerms: piece.owner ? piece.owner.findTerms : []
            highlights: piece.owner ? piece.owner.highlights : []
            pixelSize: piece.owner ? piece.owner.pixelSize : 14
            onLinkFailed: text => piece.relayFailure(text)
        }
    }
    // qmllint enable unqualified
}
