import QtQuick
import Torvane.Kit

// A setting's label and the hint under it.
Column {
    id: root
    property string label: ""
    property string hint: ""
    spacing: 3
    Text {
        width: parent.width
        text: root.label
        color: Theme.textPrimary
        font.family: Theme.headingFamily
        font.pointSize: 12.5 * 0.75; font.bold: true
    }
    Text {
        width: parent.width
        text: root.hint
        color: Theme.textMuted
        font.pointSize: 11.5 * 0.75
        wrapMode: Text.Wrap
    }
}
