import QtQuick
import Torvane.Kit
import Torvane.Backup

// Where to back up: the devices that answered with their shared folders, grouped into own and
// shared ones; a device's folders once it is picked.
BackupModal {
    id: root
    required property BackupController controller
    readonly property BackupTargetScan scan: controller.targetScan
    readonly property bool nothing: !scan.scanning && !scan.found
    // Back while a device is picked; Cancel, or Close when nothing was found; Search again then.
    readonly property var keys: (scan.selected >= 0 ? ["back"] : []).concat(nothing ? ["close", "again"] : ["cancel"])
    title: BackupTexts.text(BackupTexts.DialogTitle)
    actions: keys.map(k => k === "back" ? BackupTexts.text(BackupTexts.Back)
                         : k === "close" ? BackupTexts.text(BackupTexts.Close)
                         : k === "again" ? BackupTexts.text(BackupTexts.SearchAgain)
                         : BackupTexts.text(BackupTexts.Cancel))
    onActionTriggered: (index) => keys[index] === "back" ? scan.back()
                                 : keys[index] === "again" ? scan.scan() : controller.closeTarget()
    onCloseRequested: controller.closeTarget()

    Row {
        objectName: "targetSearching"
        visible: root.scan.scanning
        spacing: 10
        SweepRing { width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: BackupTexts.text(BackupTexts.Searching)
            color: Theme.textSecondary; font.pixelSize: 13
        }
    }

    Column {
        objectName: "targetShares"
        visible: root.scan.selected >= 0
        width: parent.width
        spacing: 4
        Text {
            width: parent.width
            text: root.scan.selectedHeading
            color: Theme.textMuted; font.pixelSize: 12; font.weight: Font.Bold
            elide: Text.ElideRight
        }
        Repeater {
            model: root.scan.selectedShares
            delegate: BackupTargetRow {
                required property string modelData
                objectName: "share_" + modelData
                iconName: "folder"
                title: modelData
            }
            onItemAdded: (index, item) => item.clicked.connect(() => root.controller.chooseTargetShare(index))
        }
    }

    Column {
        objectName: "targetDevices"
        visible: root.scan.found && root.scan.selected < 0
        width: parent.width
        spacing: 4
        Repeater {
            model: [{ own: true, list: root.scan.ownTargets }, { own: false, list: root.scan.sharedTargets }]
            delegate: Column {
                id: group
                required property var modelData
                width: parent.width
                spacing: 4
                visible: modelData.list.count > 0
                Text {
                    text: group.modelData.own ? BackupTexts.text(BackupTexts.MyDevices) : BackupTexts.text(BackupTexts.SharedWithMe)
                    color: Theme.textMuted; font.pixelSize: 12; font.weight: Font.Bold
                    topPadding: 4
                }
                Repeater {
                    model: group.modelData.list
                    delegate: BackupTargetRow {
                        required property int targetIndex
                        required property string name
                        required subtitle
                        required property string count
                        required property bool own
                        objectName: "device_" + name
                        iconName: own ? "computer" : "server"
                        title: name
                        trailing: count
                    }
                    onItemAdded: (index, item) => {
                        item.width = Qt.binding(() => group.width)
                        item.clicked.connect(() => root.scan.select(item.targetIndex))
                    }
                }
            }
        }
    }

    Column {
        objectName: "targetNothing"
        visible: root.nothing
        width: parent.width
        spacing: 8
        QoIcon { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40; name: "inbox"; color: Theme.textMuted }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: BackupTexts.text(BackupTexts.NothingFound)
            color: Theme.textPrimary; font.pixelSize: 14; font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: BackupTexts.text(BackupTexts.NothingFoundHint)
            color: Theme.textSecondary; font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
