import QtQuick
import Torvane.Kit

// One attachment transfer of the thread at the list's newest end: the file, the direction and
// how far it got; a failed one shows its error.
Rectangle {
    id: root
    property var transfer: ({})
    readonly property bool failed: transfer.state === "failed"
    readonly property real fraction: transfer.total > 0 ? Math.min(1, Math.max(0, transfer.done / transfer.total)) : 0

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 16
    width: Math.min(implicitWidth, parent ? parent.width : implicitWidth)
    x: transfer.upload ? (parent ? parent.width - width : 0) : 0
    radius: 10
    color: Theme.panel
    border.color: failed ? Theme.danger : Theme.cardBorder

    Column {
        id: column
        x: 10
        y: 8
        width: root.width - 20
        spacing: 5
        Row {
            spacing: 6
            QoIcon {
                width: 14
                height: 14
                name: root.transfer.upload ? "cloud_upload" : "download"
                color: Theme.textSecondary
            }
            Text {
                width: column.width - 20
                text: root.transfer.name || ""
                color: Theme.textPrimary
                font.pixelSize: 13
                font.weight: Font.DemiBold
                elide: Text.ElideMiddle
            }
        }
        Rectangle {
            visible: !root.failed
            width: parent.width
            height: 4
            radius: 2
            color: Theme.tint(Theme.accent)
            Rectangle {
                width: parent.width * root.fraction
                height: parent.height
                radius: 2
                color: Theme.accent
            }
        }
        Text {
            visible: text !== ""
            width: parent.width
            text: root.failed ? (root.transfer.error || "") : root.transfer.line || ""
            color: root.failed ? Theme.danger : Theme.textMuted
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
}
