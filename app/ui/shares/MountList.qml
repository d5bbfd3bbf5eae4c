import QtQuick
import Torvane.Kit
import Torvane.Shares

// The other devices whose shares can be mounted here, one card each.
Column {
    id: root
    required property ShareSectionController section
    property MountListController controller: MountListController {}
    spacing: 8
    Component.onCompleted: root.controller.toast.connect(root.section.showToast)
    SharePanel {
        objectName: "mountEmpty"
        visible: root.controller.cards.count === 0
        width: parent.width
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.controller.emptyText; color: Theme.textSecondary; font.pixelSize: 13 }
    }
    Repeater {
        model: root.controller.cards
        delegate: DeviceMountCard {
            objectName: "mount_" + key
            width: parent ? parent.width : 0
        }
        onItemAdded: (index, item) => {
            const key = item.key
            item.connectClicked.connect(() => root.controller.connectDevice(key))
            item.openClicked.connect(() => root.controller.openDevice(key))
            item.disconnectClicked.connect(() => root.controller.disconnectDevice(key))
            item.copyClicked.connect(() => root.controller.copyPath(key))
        }
    }
}
