import QtQuick
import Torvane.Kit

// One line of the command help: its mark, a gap and the wrapping text, both in the line's ink.
Row {
    id: root
    property string mark
    property string text
    property color ink: Theme.textPrimary
    spacing: 6
    Text {
        id: markText
        text: root.mark
        color: root.ink
        font.pixelSize: 12
    }
    Text {
        width: root.width - markText.width - 6
        text: root.text
        color: root.ink
        font.pixelSize: 12
        lineHeight: 1.4
        wrapMode: Text.Wrap
    }
}
