import QtQuick
import Torvane.Kit
import Torvane.Pelsune

// The other participants' strip: whether the host is reachable, the room's title (wide), who
// hosts it and the room share with its action; a tap elsewhere opens the share when there is one.
Item {
    id: root
    objectName: "guestHostStrip"
    required property PelsuneController c
    readonly property var h: c.header
    readonly property bool wideTitle: c.inlineTitle
    readonly property color dot: h.online === true ? Theme.brandOrange : Theme.textMuted
    implicitHeight: wideTitle ? 44 : 36
    height: visible ? implicitHeight : 0

    MouseArea {
        objectName: "guestStripTap"
        anchors.fill: parent
        onClicked: root.c.stripTapped()
    }
    Row {
        id: left
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        width: parent.width - x - open.width - 28
        Rectangle {
            objectName: "hostDot"
            width: 7; height: 7; radius: 3.5
            color: root.dot
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "hostStatusText"
            text: root.h.statusText !== undefined ? root.h.statusText : ""
            color: root.dot
            font.pixelSize: 12; font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
        ProjectMemberChip {
            visible: root.wideTitle && root.h.memberChip === true
            count: root.h.memberCount !== undefined ? root.h.memberCount : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "guestTitle"
            visible: root.wideTitle
            text: root.h.title !== undefined ? root.h.title : ""
            color: Theme.textPrimary
            font.family: Theme.headingFamily
            font.pixelSize: 15; font.bold: true
            elide: Text.ElideRight
            width: Math.min(Math.ceil(implicitWidth), Math.max(left.width / 2, left.width - x - guestInfo.implicitWidth - 8))
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: guestInfo
            objectName: "guestInfoText"
            text: root.h.infoText !== undefined ? root.h.infoText : ""
            color: root.wideTitle ? Theme.textMuted : Theme.textPrimary
            font.pixelSize: 12
            elide: Text.ElideRight
            // Stops short of the Open docs action.
            width: Math.max(0, Math.min(Math.ceil(implicitWidth), left.width - x))
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    FolderAction {
        id: open
        objectName: "guestOpenDocs"
        anchors.right: parent.right; anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        label: root.h.openText !== undefined ? root.h.openText : ""
        iconName: "folder"
        onActivated: root.c.openDocs()
    }
}
