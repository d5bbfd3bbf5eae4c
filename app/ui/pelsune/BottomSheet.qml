import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A modal sheet from the bottom of its area: a barrier (and Escape) that closes it, a panel with
// rounded top corners and a drag handle, and its content in a scrolling column.
Item {
    id: root
    default property alias content: column.data
    readonly property alias column: column
    signal dismissed()

    // Escape closes the sheet shown last (it takes the keys when it opens).
    onVisibleChanged: if (visible) forceActiveFocus()
    Keys.onEscapePressed: root.dismissed()

    Rectangle {
        anchors.fill: parent
        color: Theme.modalBarrier
        MouseArea { anchors.fill: parent; onClicked: root.dismissed() }
    }
    Rectangle {
        id: panel
        objectName: "sheetPanel"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 640)
        height: Math.min(parent.height * 0.9, column.implicitHeight + 40)
        radius: 16
        color: Theme.panel
        // square lower corners
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: Theme.panel }
        MouseArea { anchors.fill: parent }  // taps on the panel stay on it
        Rectangle {
            width: 36; height: 4; radius: 2
            y: 8
            anchors.horizontalCenter: parent.horizontalCenter
            color: Theme.cardBorder
        }
        Flickable {
            anchors.fill: parent
            anchors.topMargin: 20; anchors.bottomMargin: 12
            contentHeight: column.implicitHeight
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: column
                x: 18
                width: panel.width - 36
                spacing: 2
            }
        }
    }
}
