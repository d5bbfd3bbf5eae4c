import QtQuick
import Torvane.Kit

// A centred card of at most maxWidth.
Item {
    id: root
    property real maxWidth: 360
    default property alias content: inner.data
    implicitWidth: maxWidth
    implicitHeight: box.height
    Rectangle {
        id: box
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(root.maxWidth, root.width > 0 ? root.width : root.maxWidth)
        height: inner.implicitHeight + 56
        color: Theme.panel; border.color: Theme.cardBorder; border.width: 1; radius: 12
        Column { id: inner; x: 28; y: 28; width: parent.width - 56; spacing: 8 }
    }
}
