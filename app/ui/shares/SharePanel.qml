import QtQuick
import Torvane.Kit

// A full-width rounded box in the panel colour; children stacked and left-aligned.
Rectangle {
    id: root
    property real inset: 14
    default property alias content: col.data
    color: Theme.panel; border.color: Theme.cardBorder; border.width: 1; radius: 14
    implicitHeight: col.implicitHeight + 2 * inset
    Column {
        id: col
        x: root.inset; y: root.inset; width: root.width - 2 * root.inset
        spacing: 8
    }
}
