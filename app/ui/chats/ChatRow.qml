import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chats

// One row of the chat list: fold arrow, room tile, title with its chips, preview or host-down
// line, the marks, the time and the delete button; the rename field instead while renaming.
Item {
    id: row
    required property int index
    required property string threadId
    required property string title
    required property string secondLine
    required property string when
    required property int depth
    required property bool hasKids
    required property bool collapsed
    required property bool isRoom
    required property bool project
    required property color tileColor
    required property bool tileBusy
    required property bool tileDone
    required property bool chatBusy
    required property bool mention
    required property string badge
    required property int approvals
    required property bool guest
    required property bool hostDown
    required property string remoteTip
    required property string chip
    required property string chipTip
    required property bool guide
    required property bool current
    required property int strip
    required property bool draggable
    required property string dragTip
    readonly property var view: ListView.view
    readonly property var listModel: view ? view.listModel : null
    readonly property var listRoot: view ? view.listRoot : null
    readonly property bool renaming: listModel !== null && listModel.renamingId === threadId
    readonly property bool hovered: listRoot !== null && listRoot.hoverId === threadId && listRoot.dragId !== ""
    readonly property bool dragging: listRoot !== null && listRoot.dragId === threadId
    readonly property color amber: Theme.approvalAmber

    objectName: "row_" + threadId
    width: view ? view.width : 240
    height: Math.max(content.implicitHeight, 32) + 14
    opacity: dragging ? 0.4 : 1

    Rectangle {
        id: bg
        objectName: "rowBackground"
        anchors.fill: parent
        radius: 8
        color: row.approvals > 0 ? Theme.tint(row.amber, 0.08) : row.current ? Theme.tint(Theme.accent, 0.12) : Theme.transparent
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Rectangle {
        objectName: "dropOutline"
        visible: row.hovered
        anchors.fill: parent
        radius: 8
        readonly property bool ok: row.listRoot !== null && row.listRoot.hoverOk
        color: Theme.tint(ok ? Theme.accent : Theme.danger, 0.08)
        border.width: ok ? 2 : 1
        border.color: ok ? Theme.accent : Theme.danger
    }
    Rectangle {
        objectName: "strip"
        visible: row.strip !== 0
        x: 0; y: 6; width: 3; height: parent.height - 12
        color: row.strip === 1 ? row.amber : Theme.brandOrange
    }

    // Taps, double clicks, the menu and dragging, under the controls of the row.
    TapHandler {
        id: tap
        enabled: !row.renaming
        // A second tap soon after the first is a double click: rename.
        property double lastTap: 0
        onTapped: {
            const now = Date.now()
            if (now - lastTap < Qt.styleHints.mouseDoubleClickInterval) {
                lastTap = 0
                row.listModel.startRename(row.threadId)
                return
            }
            lastTap = now
            row.listModel.open(row.threadId)
        }
        onLongPressed: {
            const p = tap.point["scenePosition"]
            if (row.isRoom)
                row.listRoot.openMenu(row.threadId, p.x, p.y)
        }
    }
    MouseArea {
        id: secondary
        anchors.fill: parent
        enabled: row.isRoom && !row.renaming
        // Qt.RightButton by its value (qmllint 6.4 lacks the name)
        Component.onCompleted: secondary["acceptedButtons"] = 0x2
        onPressed: (mouse) => {
            const p = secondary.mapToItem(null, mouse.x, mouse.y)
            row.listRoot.openMenu(row.threadId, p.x, p.y)
        }
    }
    DragHandler {
        id: drag
        target: null
        enabled: row.isRoom && row.draggable && !row.renaming && row.listModel !== null && row.listModel.movesOn
        onActiveChanged: {
            const p = drag.centroid["scenePosition"]
            if (active)
                row.listRoot.startDrag(row.threadId, row.title, p.x, p.y)
            else
                row.listRoot.endDrag()
        }
        onCentroidChanged: {
            const p = drag.centroid["scenePosition"]
            if (active)
                row.listRoot.moveCard(p.x, p.y)
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: !row.draggable && row.isRoom && hover.hovered && row.dragTip !== ""
    ToolTip.delay: 900
    ToolTip.text: row.dragTip

    Item {
        id: content
        visible: !row.renaming
        x: 14 * row.depth + 6
        y: 7
        width: row.width - x - 6
        implicitHeight: Math.max(mainCol.implicitHeight, tileBox.height, side.implicitHeight)

        // Fold cell.
        Item {
            id: fold
            objectName: "foldCell"
            width: 14; height: 30
            Text {
                objectName: "foldArrow"
                visible: row.hasKids
                anchors.centerIn: parent
                text: row.collapsed ? "▸" : "▾"
                color: Theme.accent
                font.pixelSize: 13
            }
            TapHandler {
                enabled: row.hasKids
                onTapped: row.listModel.toggleFold(row.threadId)
            }
        }
        Item {
            id: tileBox
            x: fold.width
            visible: row.isRoom
            width: row.isRoom ? tile.width + 9 : 0
            height: row.isRoom ? tile.height : 0
            RoomBubbleTile {
                id: tile
                objectName: "tile"
                width: implicitWidth * (row.depth > 0 ? 22 / 30 : 1)
                height: implicitHeight * (row.depth > 0 ? 22 / 30 : 1)
                color: row.tileColor
                sub: row.depth > 0
                project: row.project
                busy: row.tileBusy
                done: row.tileDone
                HoverHandler { id: tileHover }
                ToolTip.visible: tileHover.hovered
                ToolTip.text: ChatsTexts.t(row.project ? "projectRoom" : "room")
            }
        }
        Column {
            id: mainCol
            x: tileBox.x + tileBox.width
            width: side.x - x - 4
            spacing: 2
            Row {
                id: firstLine
                width: parent.width
                spacing: 5
                QoIcon {
                    visible: row.approvals > 0
                    anchors.verticalCenter: parent.verticalCenter
                    width: 13; height: 13; name: "lock"; color: row.amber
                    HoverHandler { id: lockHover }
                    ToolTip.visible: lockHover.hovered
                    ToolTip.text: ChatsTexts.t("waitingApproval") + row.approvals + ChatsTexts.t("waitingApprovalEnd")
                }
                Text {
                    id: titleText
                    objectName: "title"
                    width: Math.min(Math.ceil(implicitWidth), firstLine.width - chips.width - (row.approvals > 0 ? 18 : 0))
                    text: row.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.textPrimary
                    font.pointSize: 13 * 0.75
                    font.family: row.current ? Theme.headingFamily : Theme.fontFamily
                    font.weight: row.current ? Font.Bold : Font.DemiBold
                    HoverHandler { id: titleHover }
                    ToolTip.visible: titleHover.hovered
                    ToolTip.delay: 800
                    ToolTip.text: ChatsTexts.t("doubleClickRename")
                }
                Row {
                    id: chips
                    spacing: 4
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        objectName: "hostDot"
                        visible: row.guest
                        anchors.verticalCenter: parent.verticalCenter
                        width: 6; height: 6; radius: 3
                        color: row.hostDown ? Theme.textMuted : Theme.success
                        HoverHandler { id: dotHover }
                        ToolTip.visible: dotHover.hovered
                        ToolTip.text: ChatsTexts.t(row.hostDown ? "hostUnreachable" : "hostConnected")
                    }
                    RowChip { visible: row.guest; label: ChatsTexts.t("remote"); ink: Theme.accent; tip: row.remoteTip }
                    RowChip {
                        objectName: "servingChip"
                        visible: row.chip !== ""
                        label: row.chip
                        ink: row.chip === ChatsTexts.t("removed") ? Theme.warning : Theme.danger
                        tip: row.chipTip
                    }
                    RowChip { visible: row.guide; label: ChatsTexts.t("guide"); ink: Theme.textMuted; tip: ChatsTexts.t("guideTip") }
                }
            }
            Text {
                objectName: "secondLine"
                visible: row.secondLine !== ""
                width: parent.width
                text: row.secondLine
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.textMuted
                font.pointSize: 11 * 0.75
            }
        }
        Column {
            id: side
            anchors.right: parent.right
            spacing: 3
            Row {
                anchors.right: parent.right
                spacing: 4
                ChatBusySpinner { objectName: "spinner"; visible: row.chatBusy; width: 13; height: 13; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "mention"
                    visible: row.mention
                    text: "@"
                    color: Theme.brandOrange
                    font.bold: true
                    font.pointSize: 11 * 0.75
                }
                Rectangle {
                    objectName: "badge"
                    visible: row.badge !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(16, badgeText.implicitWidth + 8); height: 16; radius: 8
                    color: Theme.accent
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: row.badge
                        color: Theme.onAccent
                        font.bold: true
                        font.pointSize: 9.5 * 0.75
                    }
                }
                Text {
                    objectName: "when"
                    text: row.when
                    color: Theme.textMuted
                    font.pointSize: 10 * 0.75
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            AbstractButton {
                id: del
                objectName: "deleteButton"
                anchors.right: parent.right
                width: 18; height: 18
                hoverEnabled: true
                QoIcon { anchors.centerIn: parent; width: 12; height: 12; name: "close"; color: del.hovered ? Theme.danger : Theme.textMuted }
                ToolTip.visible: hovered
                ToolTip.text: ChatsTexts.t("deleteConversation")
                onClicked: row.listModel.confirmDelete(row.threadId)
            }
        }
    }

    // Rename in place.
    TextField {
        id: field
        objectName: "renameField"
        visible: row.renaming
        x: 14 * row.depth + 6
        width: row.width - x - 6
        anchors.verticalCenter: parent.verticalCenter
        font.pointSize: 12.5 * 0.75
        color: Theme.textPrimary
        onVisibleChanged: {
            if (!visible)
                return
            text = row.listModel.renameText
            selectAll()
            Qt.callLater(() => field.forceActiveFocus())
        }
        onAccepted: row.listModel.finishRename(true, text)
        onActiveFocusChanged: if (!activeFocus && row.renaming) row.listModel.finishRename(true, text)
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                row.listModel.finishRename(false, "")
            }
        }
    }
}
