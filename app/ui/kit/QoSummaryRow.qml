import QtQuick.Layouts

// Tiles in one row when wide, else in rows of two (a last odd tile beside empty space); each
// tile sets Layout.fillWidth and an equal Layout.preferredWidth.
GridLayout {
    id: root
    property bool wide: false
    columns: wide ? Math.max(1, children.length) : 2
    columnSpacing: 10
    rowSpacing: 10
}
