import QtQuick
import Torvane.Kit

// A modal sheet from the bottom of the section: a dimmed backdrop that dismisses it, and a panel
// with rounded top corners holding a grab handle and the content.
Item {
    id: root
    property bool open: false
    default property alias content: body.data
    signal dismissed()
    visible: open
    z: 40

    Rectangle {
        anchors.fill: parent
        color: Theme.modalBarrier
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.dismissed()
    }

    Rectangle {
        id: panel
        objectName: "sheetPanel"
        anchors.bottom: parent.bottom
        width: parent.width
        height: body.implicitHeight + 18 + 4 + 18 + 20
        radius: 16
        color: Theme.panel
        // Square lower corners under the rounded top.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 16
            color: Theme.panel
        }
        // Taps on the panel stay on it.
        MouseArea {
            anchors.fill: parent
        }
        Rectangle {
            objectName: "grabHandle"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 12
            width: 38
            height: 4
            radius: 2
            color: Theme.line2
        }
        Column {
            id: body
            y: 12 + 4 + 18
            width: parent.width
        }
    }
}
