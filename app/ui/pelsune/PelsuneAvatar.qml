import QtQuick
import Torvane.Kit

// A square letter avatar: the first character of a name, white on the accent colour.
Rectangle {
    id: root
    property real size: 20
    property string letter: "?"
    width: size; height: size
    radius: 0.28 * size
    color: Theme.accent
    Text {
        anchors.centerIn: parent
        text: root.letter
        color: Theme.onAccent
        font.family: Theme.headingFamily
        font.weight: Font.ExtraBold
        font.pixelSize: Math.max(1, 0.44 * root.size)
    }
}
