import QtQuick
import Torvane.Kit
import Torvane.Chat

// One attachment transfer of the thread at the list's newest end: the file, the progress and
// its line; uploads on the sender's side; cancel while it runs, retry and cancel after a failure.
Item {
    id: root
    property var transfer: ({})
    property ChatPaneController pane: null
    readonly property var card: pane ? pane.transferCard(transfer) : ({})
    readonly property color ink: card.ink || Theme.accent

    implicitHeight: frame.height
    width: parent ? parent.width : 420

    Rectangle {
        id: frame
        objectName: "transferFrame"
        width: Math.min(420, root.width)
        height: column.implicitHeight + 20
        x: root.transfer.upload ? root.width - width : 0
        radius: 12
        color: Theme.panel
        border.color: Qt.rgba(root.ink.r, root.ink.g, root.ink.b, 0.45)

        Column {
            id: column
            x: 12
            y: 10
            width: frame.width - 24
            spacing: 6
            Row {
                width: parent.width
                spacing: 6
                QoIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    name: root.card.icon || "download"
                    color: root.ink
                }
                Text {
                    objectName: "transferTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 22 - (cancel.visible ? cancel.width + 6 : 0)
                    text: root.card.title || ""
                    color: Theme.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                ModeBarButton {
                    id: cancel
                    objectName: "transferCancel"
                    visible: root.pane !== null && root.pane.canCancelTransfers && root.card.failed !== true
                    width: 22
                    height: 22
                    icon: "close"
                    iconSize: 12
                    tip: "취소"
                    onClicked: root.pane.cancelTransfer(root.transfer.id)
                }
            }
            Rectangle {
                width: parent.width
                height: 5
                radius: 3
                color: Qt.rgba(Theme.textSecondary.r, Theme.textSecondary.g, Theme.textSecondary.b, 0.18)
                clip: true
                Rectangle {
                    id: bar
                    readonly property bool indeterminate: (root.card.fraction || 0) < 0
                    height: parent.height
                    radius: 3
                    color: root.ink
                    width: indeterminate ? parent.width * 0.3 : parent.width * (root.card.fraction || 0)
                    SequentialAnimation on x {
                        running: bar.indeterminate && root.visible
                        loops: Animation.Infinite
                        NumberAnimation {
                            from: -bar.width
                            to: bar.parent.width
                            duration: 1200
                        }
                    }
                }
            }
            Text {
                objectName: "transferStatus"
                width: parent.width
                text: root.card.status || ""
                color: Theme.textSecondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            Row {
                visible: root.card.failed === true && root.pane !== null
                spacing: 12
                Text {
                    objectName: "transferRetry"
                    visible: root.pane !== null && root.pane.canRetryTransfers
                    text: "↻ 재시도"
                    color: root.ink
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.pane.retryTransfer(root.transfer.id)
                    }
                }
                Text {
                    objectName: "transferDismiss"
                    visible: root.pane !== null && root.pane.canCancelTransfers
                    text: "취소"
                    color: Theme.textSecondary
                    font.pixelSize: 12
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.pane.cancelTransfer(root.transfer.id)
                    }
                }
            }
        }
    }
}
