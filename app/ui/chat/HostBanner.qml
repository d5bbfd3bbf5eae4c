import QtQuick
import Torvane.Kit
import Torvane.Chat

// The strip under the mode bar when the thread's host cannot serve: a notice (removed, host
// gone), the host-down bar with Retry, or the AI host's state with the queued messages.
Rectangle {
    id: root
    required property ChatPaneController pane
    readonly property var banner: pane.hostBanner
    readonly property var texts: pane.texts
    readonly property string kind: banner.kind
    readonly property bool down: kind === "hostDown"
    readonly property color ink: down ? Theme.warning : Theme.noticeInk

    visible: kind !== ""
    implicitHeight: visible ? column.implicitHeight + 16 : 0
    color: down ? Theme.tint(Theme.warning, 0.12) : Theme.tint(Theme.brandOrange)

    QoIcon {
        id: icon
        x: 12
        y: 10
        width: 18
        height: 18
        visible: name !== ""
        name: root.banner.icon || ""
        color: root.ink
    }

    Column {
        id: column
        x: 40
        y: 8
        width: root.width - x - (retry.visible ? retry.width + 20 : 12)
        spacing: 3
        Text {
            objectName: "hostBannerTitle"
            visible: text !== ""
            width: parent.width
            text: root.banner.title || ""
            color: Theme.noticeInk
            font.pixelSize: 13
            font.bold: true
            wrapMode: Text.Wrap
        }
        Text {
            visible: text !== ""
            width: parent.width
            text: root.banner.body || root.banner.hint || ""
            color: Theme.noticeInk
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "hostBannerQueued"
            visible: text !== ""
            width: parent.width
            text: root.banner.queued || ""
            color: Theme.noticeInk
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }

    Rectangle {
        id: retry
        objectName: "hostRetry"
        visible: root.down
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: retryText.implicitWidth + 18
        height: 24
        radius: 6
        color: Theme.transparent
        border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.5)
        Text {
            id: retryText
            anchors.centerIn: parent
            text: root.texts.retry
            color: Theme.warning
            font.pixelSize: 12
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            QoHandCursor {}
            onClicked: root.pane.retryGuestRoom()
        }
    }
}
