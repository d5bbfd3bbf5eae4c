import QtQuick
import Torvane.Kit
import Torvane.Backup

// The folders to back up: the heading with the Entire drive button, then a card per root.
Column {
    id: root
    required property BackupController controller
    spacing: 10

    QoSectionLabel {
        width: parent.width
        title: BackupTexts.text(BackupTexts.FoldersLabel)
        caption: String(root.controller.roots.count)
        QoBtn {
            objectName: "entireDriveButton"
            kind: QoBtnKind.Secondary
            compact: true
            iconName: "drive"
            label: BackupTexts.text(BackupTexts.EntireDrive)
            enabled: !root.controller.busy
            onClicked: root.controller.addDrive()
        }
    }
    BackupPanel {
        objectName: "noFolders"
        visible: root.controller.roots.count === 0
        width: parent.width
        Text {
            width: parent.width
            text: BackupTexts.text(BackupTexts.NoFolders)
            color: Theme.textPrimary
            font.pixelSize: 13; font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: BackupTexts.text(BackupTexts.NoFoldersHint)
            color: Theme.textMuted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    Repeater {
        model: root.controller.roots
        delegate: BackupRootCard {}
        onItemAdded: (index, item) => {
            item.width = Qt.binding(() => root.width)
            item.busy = Qt.binding(() => root.controller.busy)
            item.removeClicked.connect(id => root.controller.askRemove(id))
            item.permissionsClicked.connect(() => root.controller.explainPermissions())
        }
    }
}
