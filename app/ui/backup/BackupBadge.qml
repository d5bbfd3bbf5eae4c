import QtQuick
import Torvane.Kit

// A small pill: the text in `ink` on the same colour at 12% opacity.
Rectangle {
    id: root
    property string text
    property color ink: Theme.textMuted
    property color fill: Qt.rgba(ink.r, ink.g, ink.b, 0.12)
    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: root.fill
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        color: root.ink
        font.pixelSize: 11; font.weight: Font.DemiBold
    }
}
