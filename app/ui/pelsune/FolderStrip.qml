import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Pelsune

// The host's strip: the room's title or working folder, the folder actions or a lock; a tap
// elsewhere chooses a folder when this store may change it.
Item {
    id: root
    objectName: "folderStrip"
    required property PelsuneController c
    readonly property var h: c.header
    readonly property bool wideTitle: c.inlineTitle
    function ink(role) { return role === "accent" ? Theme.accent : role === "muted" ? Theme.textMuted : Theme.textPrimary }
    implicitHeight: wideTitle ? 44 : 36
    height: visible ? implicitHeight : 0

    MouseArea {
        objectName: "folderStripTap"
        anchors.fill: parent
        onClicked: root.c.stripTapped()
    }
    Row {
        id: left
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        width: parent.width - x - right.width - 24
        ProjectMemberChip {
            objectName: "folderMemberChip"
            visible: root.h.memberChip === true
            count: root.h.memberCount !== undefined ? root.h.memberCount : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: main
            objectName: "folderMainText"
            // The title comes first: it keeps up to 70 % of the row when the side text wants the rest.
            readonly property real room: left.width - x
            width: Math.max(0, Math.min(Math.ceil(implicitWidth),
                                        side.visible ? Math.max(room * 0.7, room - side.implicitWidth - 8) : room))
            text: root.h.mainText !== undefined ? root.h.mainText : ""
            color: root.ink(root.h.mainColor)
            elide: Text.ElideRight
            font.family: Theme.headingFamily
            font.pixelSize: root.wideTitle ? 15 : 13
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
            HoverHandler { id: mainHover }
            ToolTip.visible: mainHover.hovered && ToolTip.text !== ""
            ToolTip.delay: 400
            ToolTip.text: root.h.tooltip !== undefined ? root.h.tooltip : ""
        }
        Text {
            id: side
            objectName: "folderSideText"
            visible: text !== ""
            text: root.h.sideText !== undefined ? root.h.sideText : ""
            color: root.ink(root.h.sideColor)
            font.pixelSize: 12
            font.bold: root.h.sideBold === true
            elide: Text.ElideRight
            width: Math.max(0, Math.min(Math.ceil(implicitWidth), left.width - x))
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Row {
        id: right
        anchors.right: parent.right; anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        FolderAction {
            objectName: "changeFolderAction"
            label: root.h.changeText !== undefined ? root.h.changeText : ""
            onActivated: root.c.changeFolder()
        }
        FolderAction {
            objectName: "openDocsAction"
            label: root.h.openText !== undefined ? root.h.openText : ""
            iconName: "folder"
            onActivated: root.c.openDocs()
        }
        QoIcon {
            objectName: "folderLock"
            visible: root.h.lock === true
            width: 14; height: 14
            name: "lock"
            color: Theme.textMuted
        }
    }
}
