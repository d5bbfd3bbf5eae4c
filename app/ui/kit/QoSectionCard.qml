import QtQuick
import Torvane.Kit

// A card of a section page: its children top to bottom.
Rectangle {
    id: root
    property real padLeft: 20
    property real pad: 20
    default property alias content: col.data
    property alias spacing: col.spacing
    implicitHeight: col.implicitHeight + 2 * pad
    radius: 14
    color: Theme.panel
    border.color: Theme.cardBorder
    Column {
        id: col
        x: root.padLeft; y: root.pad
        width: root.width - root.padLeft - root.pad
        spacing: 8
    }
}
