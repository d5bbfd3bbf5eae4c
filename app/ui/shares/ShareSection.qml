import QtQuick
import Torvane.Kit
import Torvane.Shares

// The home shell's shares section: tiles, this device's folders with the add panel and the
// received backups, and the connection to other devices' shares. Wide from the controller's
// wideFrom.
Rectangle {
    id: root
    objectName: "shareSection"
    property ShareSectionController controller: ShareSectionController {}
    readonly property var texts: controller.texts
    readonly property bool wide: width >= controller.wideFrom
    color: Theme.background

    Flickable {
        id: scroll
        objectName: "shareScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: content
            width: Math.min(root.wide ? 1180 : 720, scroll.width - 40)
            x: Math.round((scroll.width - width) / 2); y: 24
            spacing: 16

            Item {
                width: parent.width; height: Math.max(scope.height, addButton.height)
                Rectangle {
                    id: scope
                    objectName: "scopeSegment"
                    anchors.verticalCenter: parent.verticalCenter
                    width: segs.implicitWidth + 8; height: 34; radius: 17
                    color: Theme.panel; border.color: Theme.cardBorder; border.width: 1
                    Row {
                        id: segs
                        anchors.centerIn: parent
                        Rectangle {
                            width: mine.implicitWidth + 24; height: 26; radius: 13; color: Theme.tint(Theme.accent, 0.14)
                            Row {
                                id: mine
                                anchors.centerIn: parent; spacing: 5
                                QoIcon { name: "cloud"; width: 14; height: 14; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: root.texts.myCloud; color: Theme.accent; font.pointSize: 12.5 * 0.75; font.weight: Font.Bold }
                            }
                        }
                        Item {
                            width: company.implicitWidth + 24; height: 26
                            Row {
                                id: company
                                anchors.centerIn: parent; spacing: 5
                                QoIcon { name: "building"; width: 14; height: 14; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: root.texts.company; color: Theme.textMuted; font.pointSize: 12.5 * 0.75 }
                            }
                        }
                    }
                }
                QoBtn {
                    id: addButton
                    objectName: "shareFolderButton"
                    anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                    iconName: "add"; label: root.texts.shareFolder
                    onClicked: root.openAddShare()
                }
            }

            Grid {
                id: tiles
                objectName: "shareTiles"
                width: parent.width
                columns: root.wide ? 4 : 2
                spacing: 12
                Repeater {
                    model: root.controller.tiles
                    delegate: ShareSummaryTile {
                        required property int index
                        objectName: "tile" + index
                    }
                    onItemAdded: (index, item) => {
                        item.width = Qt.binding(() => (tiles.width - (tiles.columns - 1) * tiles.spacing) / tiles.columns)
                        item.copyText = Qt.binding(() => root.texts.copy)
                        item.copyClicked.connect(() => root.controller.copyAddress())
                    }
                }
            }

            Grid {
                id: groups
                width: parent.width
                columns: root.wide ? 2 : 1
                columnSpacing: 20; rowSpacing: 20
                readonly property real folderWidth: root.wide ? (width - columnSpacing) * 5 / 9 : width
                readonly property real connectWidth: root.wide ? (width - columnSpacing) * 4 / 9 : width
                Column {
                    id: folders
                    objectName: "foldersGroup"
                    width: groups.folderWidth
                    spacing: 10
                    Text { objectName: "foldersHeading"; text: root.controller.foldersHeading; color: Theme.textSecondary; font.family: Theme.headingFamily; font.pixelSize: 13; font.weight: Font.Bold }
                    Repeater {
                        model: root.controller.cards
                        delegate: HostFolderCard {
                            objectName: "card_" + name
                        }
                        onItemAdded: (index, item) => {
                            item.controller = root.controller
                            item.width = Qt.binding(() => folders.width)
                        }
                    }
                    SharePanel {
                        objectName: "foldersEmpty"
                        visible: root.controller.cards.count === 0
                        width: parent.width
                        Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.empty1; color: Theme.textSecondary; font.pixelSize: 13 }
                        Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.empty2; color: Theme.textMuted; font.pixelSize: 12 }
                    }
                    Column {
                        id: addPanel
                        objectName: "shareAddPanel"
                        visible: root.controller.showAdd
                        width: parent.width
                        spacing: 4
                        ShareAddForm { width: parent.width; controller: root.controller }
                        Item {
                            width: parent.width; height: collapse.implicitHeight
                            ShareLink { id: collapse; objectName: "addCollapse"; anchors.right: parent.right; label: root.texts.collapse; onClicked: root.controller.showAdd = false }
                        }
                    }
                    Text { text: root.texts.receivedHeading; color: Theme.textSecondary; font.family: Theme.headingFamily; font.pixelSize: 13; font.weight: Font.Bold }
                    ReceivedBackups { width: parent.width; controller: root.controller }
                }
                Column {
                    objectName: "connectGroup"
                    width: groups.connectWidth
                    spacing: 10
                    Text { text: root.texts.connectHeading; color: Theme.textSecondary; font.family: Theme.headingFamily; font.pixelSize: 13; font.weight: Font.Bold }
                    Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.connectHint; color: Theme.textMuted; font.pixelSize: 12 }
                    MountList { id: connect; objectName: "mountList"; width: parent.width; section: root.controller }
                }
            }
        }
    }

    function openAddShare() {
        root.controller.showAdd = true
        Qt.callLater(() => {
            const y = addPanel.mapToItem(content, 0, 0).y + content.y
            const target = Math.max(0, Math.min(y - scroll.height * 0.1, scroll.contentHeight - scroll.height))
            scrollTo.to = target
            scrollTo.restart()
        })
    }
    NumberAnimation { id: scrollTo; target: scroll; property: "contentY"; duration: 250 }

    // The dialogs over the section.
    Rectangle {
        anchors.fill: parent
        visible: root.controller.accessShare !== "" || root.controller.credentialsPath !== ""
        color: Theme.dialogShadow
        MouseArea { anchors.fill: parent }
    }
    FolderAccessDialog {
        objectName: "folderAccessDialog"
        controller: root.controller
        visible: root.controller.accessShare !== ""
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
    }
    NasCredentialsDialog {
        objectName: "nasCredentialsDialog"
        controller: root.controller
        visible: root.controller.credentialsPath !== ""
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
    }

    Rectangle {
        id: toast
        objectName: "shareToast"
        readonly property bool error: root.controller.toastError
        visible: root.controller.toastShown
        anchors.horizontalCenter: parent.horizontalCenter; anchors.bottom: parent.bottom; anchors.bottomMargin: 20
        width: Math.min(toastText.implicitWidth + 36, root.width - 40); height: toastText.implicitHeight + 20; radius: 10
        color: error ? Theme.danger : Theme.success
        Text { id: toastText; objectName: "shareToastText"; anchors.centerIn: parent; width: Math.min(implicitWidth, root.width - 76); wrapMode: Text.Wrap; text: root.controller.toastText; color: Theme.onAccent; font.pixelSize: 13 }
    }
}
