import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.Shell
import Torvane.Chats

// The sidebar's list card: the tab's chats or rooms as tree rows, the rooms' moves by drag and
// drop (the list itself takes a drop to the top level), the room menu, renaming and deleting.
Item {
    id: root
    objectName: "chatList"
    property alias listModel: ctl
    property alias view: list
    property alias moveDialog: moveDialog
    property alias deleteDialog: deleteDialog
    property alias roomMenu: menu
    property alias newRoomDialog: newRoom
    // The room being dragged, the row under it and whether that row takes it.
    property string dragId: ""
    property string hoverId: ""
    property bool hoverOk: false

    ChatListController {
        id: ctl
        tab: ShellNav.listTab
        onOpenRoom: ShellNav.requestSelect(1)
        onOpenChat: ShellNav.requestSelect(4)
        onMoveQuestion: (q) => moveDialog.ask(q)
        onDeleteQuestion: (id, body) => deleteDialog.ask(id, body)
        onNewSubRoomRequested: (folder, parentId) => newRoom.openFor(folder, parentId)
    }

    Text {
        objectName: "emptyText"
        visible: ctl.empty
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: ctl.emptyText
        color: Theme.textMuted
        font.pixelSize: 12
    }

    // A drop anywhere on the list: onto the row under the pointer when it takes the room, else
    // to the top level when that is allowed.
    DropArea {
        id: drop
        objectName: "listDrop"
        anchors.fill: parent
        enabled: !ctl.empty && ctl.movesOn
        keys: ["torvane/room"]
        onPositionChanged: (d) => root.hover(d.x, d.y)
        onEntered: (d) => root.hover(d.x, d.y)
        onExited: root.hoverId = ""
        onDropped: (d) => root.dropAt(d.x, d.y)
    }
    function rowIdAt(x, y) {
        const i = list.indexAt(x + list.contentX, y + list.contentY)
        if (i < 0)
            return ""
        const it = list.itemAtIndex(i)
        return it && it.isRoom ? it.threadId : ""
    }
    function hover(x, y) {
        root.hoverId = rowIdAt(x, y)
        root.hoverOk = root.hoverId !== "" && ctl.canDrop(root.dragId, root.hoverId)
    }
    function dropAt(x, y) {
        const target = rowIdAt(x, y)
        const id = root.dragId
        root.hoverId = ""
        if (target !== "" && ctl.canDrop(id, target))
            ctl.askMove(id, target)
        else if (ctl.canDrop(id, ""))
            ctl.askMove(id, "")
    }

    ListView {
        id: list
        objectName: "chatListView"
        anchors.fill: parent
        anchors.margins: 4
        clip: true
        visible: !ctl.empty
        model: ctl.rows
        boundsBehavior: Flickable.StopAtBounds
        // What the rows reach through ListView.view.
        property var listModel: ctl
        property var listRoot: root
        property var card: dragCard
        delegate: ChatRow {}
    }

    // The card under the pointer while a room is dragged.
    Rectangle {
        id: dragCard
        objectName: "dragCard"
        property string threadId: ""
        property string label: ""
        visible: Drag.active
        z: 20
        width: Math.min(cardText.implicitWidth + 24, root.width - 8)
        height: 32
        radius: 8
        color: Theme.panel
        border.color: Theme.cardBorder
        Drag.keys: ["torvane/room"]
        QoShadow { anchors.fill: parent; z: -1; radius: 8; offsetY: 3; blur: 12; color: Theme.dialogShadow }
        Text {
            id: cardText
            anchors.verticalCenter: parent.verticalCenter
            x: 12; width: parent.width - 24
            elide: Text.ElideRight
            text: dragCard.label
            color: Theme.textPrimary
            font.pointSize: 12.5 * 0.75
        }
    }
    function startDrag(id, label, sceneX, sceneY) {
        root.dragId = id
        dragCard.threadId = id
        dragCard.label = label
        moveCard(sceneX, sceneY)
        dragCard.Drag.active = true
    }
    function moveCard(sceneX, sceneY) {
        const p = root.mapFromItem(null, sceneX, sceneY)
        dragCard.x = p.x
        dragCard.y = p.y
    }
    function endDrag() {
        if (dragCard.Drag.active)
            dragCard.Drag.drop()
        dragCard.Drag.active = false
        root.dragId = ""
        root.hoverId = ""
    }

    RoomMenu {
        id: menu
        onPicked: (id, value) => ctl.choose(id, value)
    }
    function openMenu(id, sceneX, sceneY) {
        const entries = ctl.menuEntries(id)
        if (entries.length === 0)
            return
        const p = root.mapFromItem(null, sceneX, sceneY)
        menu.openAt(id, entries, p.x, p.y)
    }

    RoomMoveDialog {
        id: moveDialog
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        onAnswered: (yes) => ctl.answerMove(yes)
    }
    DeleteDialog {
        id: deleteDialog
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        onConfirmed: (id) => ctl.deleteNow(id)
    }
    NewRoomDialog {
        id: newRoom
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        onCreateRequested: (folder, name) => ctl.createSubRoom(newRoom.form.parentId, name)
    }
}
