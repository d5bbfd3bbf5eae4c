import QtQuick
import Torvane.Kit
import Torvane.Shell

// Drags the desktop sidebar's width; a double tap puts 240 back.
Item {
    id: root
    objectName: "sidebarHandle"
    Rectangle { anchors.centerIn: parent; width: 1; height: parent.height; color: Theme.cardBorder }
    MouseArea {
        anchors.fill: parent
        id: area
        // Qt.SizeHorCursor, by its value (qmllint 6.4 lacks the name)
        Component.onCompleted: area["cursorShape"] = 6
        property real lastX: 0
        onPressed: (mouse) => lastX = mapToItem(null, mouse.x, 0).x
        onPositionChanged: (mouse) => {
            const x = mapToItem(null, mouse.x, 0).x
            SidebarWidthPrefs.setWidth(SidebarWidthPrefs.width + x - lastX)
            lastX = x
        }
        onReleased: SidebarWidthPrefs.save()
        onDoubleClicked: SidebarWidthPrefs.resetWidth()
    }
}
