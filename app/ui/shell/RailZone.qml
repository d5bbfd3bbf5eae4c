import QtQuick
import Torvane.Kit

// A tinted group of rail items.
Rectangle {
    id: root
    property color tint: Theme.accent
    default property alias items: col.data
    implicitHeight: col.implicitHeight + 6
    color: Theme.tint(tint, 0.05)
    border.color: Theme.tint(tint, 0.10)
    radius: 13
    Column {
        id: col
        x: 3; y: 3
        width: parent.width - 6
        spacing: 0
    }
}
