import QtQuick
import QtQuick.Templates as T
import Torvane.Kit

// One choice of the enforcement mode: a radio mark, its label and its line.
T.AbstractButton {
    id: root
    property string label
    property string line
    property bool selected: false
    property color labelColor: Theme.textPrimary
    implicitWidth: parent ? parent.width : 300
    implicitHeight: col.implicitHeight + 8
    opacity: enabled ? 1 : 0.55
    Rectangle {
        id: mark
        objectName: "mark"
        x: 0; y: 6
        width: 16; height: 16; radius: 8
        color: Theme.transparent
        border.width: 2
        border.color: root.selected ? Theme.accent : Theme.textMuted
        Rectangle {
            anchors.centerIn: parent
            visible: root.selected
            width: 8; height: 8; radius: 4
            color: Theme.accent
        }
    }
    Column {
        id: col
        x: 26; y: 4
        width: root.width - 26
        spacing: 2
        Text {
            width: parent.width
            text: root.label
            color: root.labelColor
            font.pixelSize: 13; font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: root.line
            color: Theme.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
