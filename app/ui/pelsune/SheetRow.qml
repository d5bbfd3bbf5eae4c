import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Pelsune

// One row of the manage sheet: a letter avatar, a title and a second line (with a presence dot
// for devices), and a trailing lock, remove or add mark.
Item {
    id: root
    property string letter: "?"
    property string title: ""
    property string line: ""
    property string presence: ""      // "" for people
    property string viaRoom: ""
    property string icon: ""          // "lock", "remove", "add" or ""
    property string iconTip: ""
    signal iconTapped()
    width: parent ? parent.width : 300
    height: 48

    PelsuneAvatar {
        id: face
        x: 4
        size: 32
        letter: root.letter
        anchors.verticalCenter: parent.verticalCenter
    }
    Column {
        anchors.left: face.right; anchors.leftMargin: 10
        anchors.right: mark.left; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            objectName: "rowTitle"
            width: parent.width
            text: root.title
            elide: Text.ElideRight
            color: Theme.textPrimary
            font.pixelSize: 13; font.bold: true
        }
        Row {
            width: parent.width
            spacing: 5
            Rectangle {
                objectName: "presenceDot"
                visible: root.presence !== ""
                width: 8; height: 8; radius: 4
                anchors.verticalCenter: parent.verticalCenter
                readonly property bool filled: root.presence === "online" || root.presence === "offline"
                color: root.presence === "online" ? Theme.success
                       : root.presence === "offline" ? Qt.rgba(Theme.textMuted.r, Theme.textMuted.g, Theme.textMuted.b, 0.6)
                       : Theme.transparent
                border.color: filled ? Theme.transparent : Theme.textMuted
                border.width: filled ? 0 : root.presence === "unknown" ? 1.0 : 1.6
            }
            Text {
                objectName: "rowLine"
                width: Math.min(Math.ceil(implicitWidth), parent.width - (via.visible ? via.width + 10 : 0) - 14)
                text: root.line
                elide: Text.ElideRight
                color: Theme.textMuted
                font.pixelSize: 11
            }
            Rectangle {
                id: via
                objectName: "viaRoomTag"
                visible: root.viaRoom !== ""
                width: viaText.implicitWidth + 10; height: 16; radius: 8
                color: Theme.panelAlt
                border.color: Theme.cardBorder
                Text { id: viaText; anchors.centerIn: parent; text: root.viaRoom; color: Theme.textMuted; font.pixelSize: 10 }
            }
        }
    }
    Item {
        id: mark
        objectName: "rowMark"
        visible: root.icon !== ""
        anchors.right: parent.right; anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 28; height: 28
        QoIcon {
            anchors.centerIn: parent
            width: 16; height: 16
            name: root.icon === "remove" ? "delete" : root.icon
            color: root.icon === "remove" ? Theme.danger : root.icon === "add" ? Theme.accent : Theme.textMuted
        }
        MouseArea {
            id: markArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: root.iconTapped()
        }
        ToolTip.visible: markArea.containsMouse && root.iconTip !== ""
        ToolTip.text: root.iconTip
    }
}
