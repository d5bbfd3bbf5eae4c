import QtQuick
import Torvane.Kit
import Torvane.Shares

// One folder this device shares: name, counts, path, network state, who may open it; Open and
// Stop (or the lock of an account folder); the last change under it.
SharePanel {
    id: root
    required property string path
    required property string name
    required property string counts
    required property bool online
    required property string stateText
    required property bool locked
    required property string latest
    required property bool ownDevices
    required property var pills
    // Set by the section once the card is made.
    property ShareSectionController controller: null
    readonly property bool busy: controller ? controller.busy : true
    readonly property var texts: controller ? controller.texts : ({})
    Item {
        width: parent.width
        height: Math.max(main.implicitHeight, actions.implicitHeight)
        Rectangle {
            id: badge
            width: 42; height: 42; radius: 10
            color: Theme.tint(Theme.accent, 0.12)
            QoIcon { anchors.centerIn: parent; name: "folder"; width: 22; height: 22; color: Theme.accent }
        }
        Column {
            id: main
            x: 54; width: parent.width - 54 - actions.width - 10
            spacing: 3
            Text { width: parent.width; text: root.name; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pointSize: 14.5 * 0.75; font.weight: Font.Bold; elide: Text.ElideRight }
            Text { objectName: "cardCounts"; width: parent.width; text: root.counts; color: Theme.textSecondary; font.pixelSize: 12; elide: Text.ElideRight }
            Text { width: parent.width; text: root.path; color: Theme.textMuted; font.family: Theme.monoFamily; font.pointSize: 11.5 * 0.75; elide: Text.ElideMiddle }
            Row {
                spacing: 6
                Rectangle { width: 7; height: 7; radius: 3.5; anchors.verticalCenter: parent.verticalCenter; color: root.online ? Theme.brandOrange : Theme.danger }
                Text { text: root.stateText; color: Theme.textSecondary; font.pointSize: 11.5 * 0.75 }
            }
            Flow {
                objectName: "accessRow"
                width: parent.width
                spacing: 5
                Text { text: root.texts.access; color: Theme.textMuted; font.pointSize: 11.5 * 0.75; height: 22; verticalAlignment: Text.AlignVCenter }
                AccessPill { objectName: "ownDevicesPill"; visible: root.ownDevices; removable: false; label: root.texts.ownDevices }
                Repeater {
                    model: root.pills
                    delegate: AccessPill {
                        required property var modelData
                        objectName: "pill_" + modelData.account
                        label: modelData.label
                    }
                    onItemAdded: (index, item) => item.removeClicked.connect(
                        () => root.controller.removeAccess(root.name, root.pills[index].account))
                }
                Rectangle {
                    objectName: "accessAdd"
                    width: 22; height: 22; radius: 11; color: Theme.transparent
                    border.color: Theme.tint(Theme.accent, 0.6); border.width: 1
                    Text { anchors.centerIn: parent; text: "+"; color: Theme.accent; font.pixelSize: 15; font.weight: Font.Bold }
                    MouseArea { anchors.fill: parent; onClicked: root.controller.openAccess(root.name) }
                }
            }
        }
        Column {
            id: actions
            anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            ShareLink { objectName: "cardOpen"; anchors.right: parent.right; label: root.texts.open; iconName: "folder"; onClicked: root.controller.openFolder(root.path) }
            ShareLink {
                objectName: "cardStop"
                anchors.right: parent.right
                visible: !root.locked
                enabled: !root.busy
                label: root.texts.stop; color: Theme.danger
                onClicked: root.controller.stop(root.path)
            }
            Row {
                objectName: "cardLocked"
                visible: root.locked
                spacing: 4
                QoIcon { name: "lock"; width: 13; height: 13; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter }
                Text { text: root.texts.locked; color: Theme.textMuted; font.pixelSize: 11 }
            }
        }
    }
    Text {
        objectName: "cardLatest"
        visible: root.latest !== ""
        width: parent.width
        text: root.latest; color: Theme.textMuted; font.pointSize: 11.5 * 0.75; elide: Text.ElideRight
    }
}
