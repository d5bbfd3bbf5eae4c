import QtQuick
import Torvane.Chat

// A message's text: fenced blocks as code blocks, the prose between them as linkified text.
Column {
    id: root
    required property string text
    property var findTerms: []
    property var highlights: []
    property string threadId: ""
    property int messageIndex: -1
    property bool fromUser: true
    property string sender: ""
    property string botLabel: ""
    property int pixelSize: 14
    signal linkFailed(string text)

    spacing: 6

    // The view keeps the message to show another one: what its pieces opened closes.
    function letGo() {
        for (let i = 0; i < root.children.length; ++i) {
            const piece = root.children[i] as MessagePiece
            if (piece)
                piece.letGo()
        }
    }

    MessagePieces {
        id: pieces
        text: root.text
    }
    // Draws nothing itself (its pieces are the column's): hidden, the scene graph leaves it out.
    Repeater {
        visible: false
        model: pieces.rows
        delegate: MessagePiece {}
    }
}
