import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Backup

// The backup section: what the backup engine is doing, the switch, the folders to back up, the
// target and the search of what was backed up. The rules live in BackupController.
Rectangle {
    id: root
    objectName: "backupSection"
    property BackupController controller: BackupController {}
    property BackupQuery query: BackupQuery {}
    readonly property bool wide: width >= 900
    readonly property var c: controller
    color: Theme.background

    Text {
        objectName: "backupLoading"
        visible: !root.c.hasStatus
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        horizontalAlignment: Text.AlignHCenter
        text: root.c.loadError === "" ? BackupTexts.text(BackupTexts.ReadingStatus) : BackupTexts.unreachable(root.c.loadError)
        color: Theme.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Item {
        visible: root.c.hasStatus
        anchors.fill: parent

        RowLayout {
            id: topBar
            x: 18; width: parent.width - 36
            // A heading too long for one line takes a second one rather than being cut.
            height: Math.max(60, phase.implicitHeight + 24)
            spacing: 10
            Text {
                id: phase
                objectName: "phaseLine"
                Layout.fillWidth: true
                text: root.c.phaseLine
                color: Theme.textPrimary
                font.family: Theme.headingFamily
                font.pixelSize: 15; font.weight: Font.Bold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            QoBtn {
                objectName: "checkNowButton"
                kind: QoBtnKind.Secondary
                iconName: "cloud_restore"
                label: BackupTexts.text(BackupTexts.CheckNow)
                enabled: !root.c.busy && root.c.runnable
                onClicked: root.c.checkNow()
            }
            QoBtn {
                objectName: "addFolderButton"
                iconName: "add"
                label: BackupTexts.text(BackupTexts.AddFolder)
                enabled: !root.c.busy
                onClicked: root.c.addFolder()
            }
        }
        Rectangle { id: divider; anchors.top: topBar.bottom; width: parent.width; height: 1; color: Theme.cardBorder }

        Flickable {
            objectName: "backupBody"
            anchors.top: divider.bottom; anchors.bottom: parent.bottom
            width: parent.width
            contentWidth: width
            contentHeight: body.implicitHeight + 36
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: body
                x: 18; y: 18
                width: parent.width - 36
                spacing: 18

                BackupPanel {
                    objectName: "lastErrorPanel"
                    visible: root.c.lastError !== ""
                    width: parent.width
                    RowLayout {
                        width: parent.width
                        spacing: 8
                        QoIcon { Layout.preferredWidth: 18; Layout.preferredHeight: 18; name: "error"; color: Theme.danger }
                        Text {
                            Layout.fillWidth: true
                            text: root.c.lastError
                            color: Theme.danger; font.pixelSize: 13
                            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                        }
                    }
                }

                QoSummaryRow {
                    objectName: "tiles"
                    width: parent.width
                    wide: root.wide
                    QoSummaryTile {
                        objectName: "tileSwitch"
                        Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredWidth: 100
                        label: BackupTexts.text(BackupTexts.AutoBackup)
                        iconName: "cloud_upload"
                        value: root.c.enabled ? BackupTexts.text(BackupTexts.On) : BackupTexts.text(BackupTexts.Off)
                        sub: BackupTexts.folderCount(root.c.roots.count)
                        valueColor: root.c.enabled ? Theme.success : Theme.textMuted
                        progress: root.c.enabled ? 1 : 0
                        barColor: Theme.success
                        trailing: QoSwitch {
                            objectName: "autoSwitch"
                            checked: root.c.enabled
                            enabled: !root.c.busy
                            onToggled: root.c.setAutoBackup(checked)
                        }
                    }
                    QoSummaryTile {
                        objectName: "tileFiles"
                        Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredWidth: 100
                        label: BackupTexts.text(BackupTexts.FilesBackedUp)
                        iconName: "document"
                        value: String(root.c.indexed)
                        sub: BackupTexts.fileUnit(root.c.indexed)
                        progress: root.c.indexed >= 1 ? 1 : 0
                    }
                    QoSummaryTile {
                        objectName: "tileTarget"
                        Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredWidth: 100
                        label: BackupTexts.text(BackupTexts.TargetDevice)
                        iconName: "desktop"
                        value: root.c.targetHost !== "" ? root.c.targetLabel : BackupTexts.text(BackupTexts.NotChosen)
                        progress: root.c.targetHost !== "" ? 1 : 0
                        barColor: root.c.targetHost !== "" ? Theme.success : Theme.textMuted
                    }
                    QoSummaryTile {
                        objectName: "tileNow"
                        readonly property bool denied: root.c.deniedCount > 0
                        Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredWidth: 100
                        label: BackupTexts.text(BackupTexts.RightNow)
                        iconName: denied ? "warning" : "search"
                        value: root.c.phaseShort
                        sub: root.c.pending >= 1 ? BackupTexts.left(root.c.pending) : ""
                        valueColor: denied ? Theme.danger : Theme.textPrimary
                        progress: root.c.phase === "uploading" || root.c.phase === "scanning" ? 0.6 : root.c.enabled ? 1 : 0
                        barColor: denied ? Theme.danger : Theme.accent
                    }
                }

                Grid {
                    id: columns
                    objectName: "columns"
                    width: parent.width
                    columns: root.wide ? 2 : 1
                    spacing: 18
                    readonly property real folderWidth: root.wide ? (width - 18) * 5 / 9 : width
                    readonly property real targetWidth: root.wide ? width - 18 - folderWidth : width

                    BackupFolderColumn {
                        objectName: "folderColumn"
                        width: columns.folderWidth
                        controller: root.c
                    }
                    Column {
                        objectName: "targetColumn"
                        width: columns.targetWidth
                        spacing: 10
                        QoSectionLabel { width: parent.width; title: BackupTexts.text(BackupTexts.WhereTo) }
                        BackupPanel {
                            objectName: "targetCard"
                            width: parent.width
                            RowLayout {
                                width: parent.width
                                spacing: 10
                                QoIcon { Layout.preferredWidth: 22; Layout.preferredHeight: 22; name: "devices"; color: Theme.accent }
                                Column {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Text {
                                        width: parent.width
                                        text: root.c.targetHost !== "" ? root.c.targetLabel : BackupTexts.text(BackupTexts.NotChosen)
                                        color: Theme.textPrimary; font.pixelSize: 14; font.weight: Font.Bold
                                        elide: Text.ElideRight
                                    }
                                    Text {
                                        objectName: "targetLine"
                                        width: parent.width
                                        text: root.c.targetHost !== "" ? BackupTexts.targetLine(root.c.targetHost, root.c.targetShare)
                                                                       : BackupTexts.text(BackupTexts.TargetNone)
                                        color: Theme.textMuted; font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                    }
                                }
                                QoBtn {
                                    objectName: "chooseTargetButton"
                                    kind: QoBtnKind.Secondary
                                    compact: true
                                    label: root.c.targetHost !== "" ? BackupTexts.text(BackupTexts.Change) : BackupTexts.text(BackupTexts.Choose)
                                    enabled: !root.c.busy
                                    onClicked: root.c.pickTarget()
                                }
                            }
                        }
                        Item { width: 1; height: 4 }
                        QoSectionLabel { width: parent.width; title: BackupTexts.text(BackupTexts.BrowseBackups) }
                        Text {
                            width: parent.width
                            text: BackupTexts.text(BackupTexts.BrowseHint)
                            color: Theme.textMuted; font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                        BackupQueryPanel {
                            objectName: "queryPanel"
                            width: parent.width
                            query: root.query
                            indexed: root.c.indexed
                        }
                    }
                }
            }
        }
    }

    BackupTargetDialog {
        objectName: "targetDialog"
        visible: root.c.targetOpen
        anchors.fill: parent
        controller: root.c
    }
    BackupModal {
        objectName: "verdictDialog"
        visible: root.c.verdict.kind !== undefined
        anchors.fill: parent
        dialogWidth: 460
        title: root.c.verdict.title ?? ""
        actions: root.c.verdict.kind === "systemRoot" ? [BackupTexts.text(BackupTexts.Cancel)]
                 : [BackupTexts.text(BackupTexts.Cancel), BackupTexts.text(BackupTexts.AddAnyway)]
        onActionTriggered: (index) => root.c.answerVerdict(index === 1)
        onCloseRequested: root.c.answerVerdict(false)
        Text {
            width: parent.width
            text: root.c.verdict.body ?? ""
            color: Theme.textSecondary; font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
    BackupModal {
        objectName: "driveDialog"
        visible: root.c.driveChoices.count > 0
        anchors.fill: parent
        title: BackupTexts.text(BackupTexts.DriveTitle)
        actions: [BackupTexts.text(BackupTexts.Cancel)]
        onActionTriggered: root.c.closeDrives()
        onCloseRequested: root.c.closeDrives()
        Text {
            width: parent.width
            text: BackupTexts.text(BackupTexts.DriveText)
            color: Theme.textSecondary; font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Repeater {
            model: root.c.driveChoices
            delegate: BackupTargetRow {
                required property string path
                required property string name
                objectName: "drive_" + path
                iconName: "drive"
                title: name
                subtitle: path
            }
            onItemAdded: (index, item) => item.clicked.connect(() => root.c.chooseDrive(item.path))
        }
    }
    BackupModal {
        objectName: "removeDialog"
        visible: root.c.removal.id !== undefined
        anchors.fill: parent
        tone: QoDialogTone.Danger
        title: BackupTexts.text(BackupTexts.RemoveTitle)
        actions: [BackupTexts.text(BackupTexts.Cancel), BackupTexts.text(BackupTexts.Exclude)]
        onActionTriggered: (index) => root.c.answerRemove(index === 1)
        onCloseRequested: root.c.answerRemove(false)
        Text {
            width: parent.width
            text: BackupTexts.removeText(root.c.removal.name ?? "")
            color: Theme.textSecondary; font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    QoToast {
        id: toast
        objectName: "backupToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom; anchors.bottomMargin: 20
        z: 30
    }
    Component.onCompleted: root.c.toast.connect(toast.show)
    Component.onDestruction: root.c.toast.disconnect(toast.show)
}
