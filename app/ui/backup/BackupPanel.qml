import QtQuick
import Torvane.Kit

// A rounded card in the panel colour with a card-border outline, its children in a column.
Rectangle {
    id: root
    default property alias content: col.data
    property real spacing: 8
    color: Theme.panel
    border.color: Theme.cardBorder
    border.width: 1
    radius: 10
    implicitHeight: col.implicitHeight + 26
    Column {
        id: col
        x: 13; y: 13
        width: parent.width - 26
        spacing: root.spacing
    }
}
