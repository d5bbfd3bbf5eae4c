import QtQuick
import QtQuick.Controls
import Torvane.Kit

// The room menu at the pointer: new sub-room, rename, open the folder, move to the top level.
QoMenu {
    id: menu
    objectName: "roomMenu"
    property string roomId: ""
    property var entries: []
    signal picked(string id, string value)

    function openAt(id, list, x, y) {
        menu.roomId = id
        menu.entries = list
        menu.popup(x, y)
    }
    Repeater {
        model: menu.entries
        delegate: MenuItem {
            required property var modelData
            objectName: "menu_" + modelData.value
            height: 48
            text: modelData.text
            enabled: modelData.enabled
        }
        onItemAdded: (index, item) => item.triggered.connect(() => menu.picked(menu.roomId, menu.entries[index].value))
    }
}
