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
        visible: root.controller.cards.length === 0
        width: parent.width
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.controller.emptyText; color: Theme.textSecondary; font.pixelSize: 13 }
    }
    Repeater {
        model: root.controller.cards
        delegate: DeviceMountCard {
            required property var modelData
            objectName: "mount_" + modelData.key
            card: modelData
            width: parent ? parent.width : 0
        }
        onItemAdded: (index, item) => {
            const key = root.controller.cards[index].key
            item.connectClicked.connect(() => root.controller.connectDevice(key))
            item.openClicked.connect(() => root.controller.openDevice(key))
            item.disconnectClicked.connect(() => root.controller.disconnectDevice(key))
            item.copyClicked.connect(() => root.controller.copyPath(key))
        }
    }
}
