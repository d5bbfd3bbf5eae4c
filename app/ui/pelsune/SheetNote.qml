import QtQuick
import Torvane.Kit

// A small note of the sheets.
Text {
    width: parent ? parent.width : 300
    wrapMode: Text.Wrap
    color: Theme.textMuted
    font.pixelSize: 11
    topPadding: 4
}
