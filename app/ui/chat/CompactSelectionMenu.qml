import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The small menu of a text selection: one row per item, as wide as the widest.
Popup {
    id: menu
    property LinkifiedTextState textState: null
    // The item it opens over; it joins that item's window only when shown (a popup in a window is
    // tracked by it, and a list of many texts would carry all their menus).
    property Item owner: null
    property string selected: ""
    property var items: []
    signal chosen(int kind)

    property real widest: 0

    function showAt(px, py, text) {
        selected = text
        widest = 0
        items = textState ? textState.menuItems(text) : []
        if (items.length === 0)
            return
        parent = owner
        x = px
        y = py
        open()
    }
    function choose(kind) {
        const text = selected
        close()
        chosen(kind)
        textState.runMenuItem(kind, text)
    }

    objectName: "selectionMenu"
    padding: 4
    background: Rectangle {
        color: Theme.floatBg
        border.color: Theme.cardBorder
        radius: 8
    }
    implicitWidth: widest + leftPadding + rightPadding
    implicitHeight: items.length * 32 + topPadding + bottomPadding
    contentItem: Column {
        Repeater {
            model: menu.items
            delegate: SelectionMenuRow {}
            onItemAdded: (index, item) => {
                menu.widest = Math.max(menu.widest, item.implicitWidth)
                item.width = Qt.binding(() => menu.widest)
                item.picked.connect(menu.choose)
            }
        }
    }
}
