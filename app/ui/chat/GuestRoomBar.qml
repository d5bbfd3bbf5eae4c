import QtQuick
import Torvane.Kit
import Torvane.Chat

// The bar in the composer's place in a guest room: "The host is offline" with Retry while the
// host is down, or Delete room after this account was removed.
Rectangle {
    id: root
    property ChatAiControls ai
    readonly property string kind: ai ? ai.guestBar : ""
    readonly property bool removed: kind === "removed"
    readonly property var texts: ai ? ai.texts : ({})
    visible: kind !== ""
    implicitHeight: 48
    color: Theme.tint(Theme.warning, removed ? 0.12 : 0.10)

    Rectangle {
        width: parent.width
        height: 1
        color: Theme.cardBorder
    }
    QoIcon {
        id: lock
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        name: "lock"
        color: Theme.warning
    }
    Text {
        objectName: "guestBarText"
        visible: !root.removed
        anchors.left: lock.right
        anchors.leftMargin: 8
        anchors.right: retry.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.texts.hostDown || ""
        color: Theme.textMuted
        font.pixelSize: 12
        elide: Text.ElideRight
    }
    Item {
        id: retry
        objectName: "guestRetry"
        visible: !root.removed
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: retryText.implicitWidth + 18
        height: 30
        Text {
            id: retryText
            anchors.centerIn: parent
            text: root.texts.retry || ""
            color: Theme.warning
            font.pixelSize: Math.round(11.5)
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            QoHandCursor {}
            onClicked: root.ai.retryGuestRoom()
        }
    }
    Rectangle {
        objectName: "guestDeleteRoom"
        visible: root.removed
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: deleteText.implicitWidth + 22
        height: 28
        radius: 8
        color: Theme.transparent
        border.width: 1
        border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.5)
        Text {
            id: deleteText
            anchors.centerIn: parent
            text: root.texts.deleteRoom || ""
            color: Theme.warning
            font.pixelSize: Math.round(11.5)
            font.weight: Font.DemiBold
        }
        MouseArea {
            anchors.fill: parent
            QoHandCursor {}
            onClicked: root.ai.confirmDeleteRemoved()
        }
    }
}
