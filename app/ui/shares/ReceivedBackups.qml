import QtQuick
import Torvane.Kit
import Torvane.Shares

// The backups phones sent into the shared folders: one card per device, or a state text.
Column {
    id: root
    required property ShareSectionController controller
    readonly property var texts: controller.texts
    spacing: 8
    SharePanel {
        visible: !root.controller.receivedLoaded || root.controller.received.count === 0
        width: parent.width
        Text {
            objectName: "receivedState"
            width: parent.width; wrapMode: Text.Wrap
            text: root.controller.receivedLoaded ? root.texts.noReceived : root.texts.checkingReceived
            color: Theme.textSecondary; font.pixelSize: 13
        }
        Text {
            visible: root.controller.receivedLoaded
            width: parent.width; wrapMode: Text.Wrap
            text: root.texts.noReceivedHint; color: Theme.textMuted; font.pixelSize: 12
        }
    }
    Repeater {
        model: root.controller.received
        delegate: SharePanel {
            id: device
            required property string device
            required property string line
            required property string path
            required property var chips
            property string openText
            signal openClicked()
            objectName: "received_" + device.device
            width: parent ? parent.width : 0
            Item {
                width: parent.width; height: 42
                Rectangle {
                    width: 42; height: 42; radius: 10; color: Theme.tint(Theme.brandOrange, 0.14)
                    QoIcon { anchors.centerIn: parent; name: "phone"; width: 20; height: 20; color: Theme.accent }
                }
                Column {
                    x: 54; width: parent.width - 54 - open.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text { width: parent.width; text: device.device; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 14; font.weight: Font.Bold; elide: Text.ElideRight }
                    Text { objectName: "receivedLine"; width: parent.width; text: device.line; color: Theme.textSecondary; font.pixelSize: 12; elide: Text.ElideRight }
                }
                ShareLink { id: open; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; label: device.openText; iconName: "folder"; onClicked: device.openClicked() }
            }
            Flow {
                width: parent.width; spacing: 6
                Repeater {
                    model: device.chips
                    delegate: Rectangle {
                        required property string modelData
                        width: chipText.implicitWidth + 16; height: 22; radius: 11; color: Theme.panelAlt
                        Text { id: chipText; anchors.centerIn: parent; text: parent.modelData; color: Theme.textSecondary; font.pointSize: 11.5 * 0.75 }
                    }
                }
            }
        }
        onItemAdded: (index, item) => {
            item.openText = Qt.binding(() => root.texts.openFolder)
            item.openClicked.connect(() => root.controller.openFolder(item.path))
        }
    }
}
