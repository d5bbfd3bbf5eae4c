import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Backup

// One folder to back up, with the engine's state for it.
BackupPanel {
    id: root
    required property var modelData
    property bool busy: false
    signal removeClicked(string id)
    signal permissionsClicked()
    readonly property string state: modelData.state
    readonly property bool blocked: state === "denied" || state === "missing"
    objectName: "rootCard_" + modelData.name

    RowLayout {
        width: parent.width
        spacing: 10
        QoIcon {
            Layout.preferredWidth: 20; Layout.preferredHeight: 20
            name: root.modelData.volume ? "drive" : "folder"
            color: root.blocked ? Theme.danger : Theme.textSecondary
        }
        Column {
            Layout.fillWidth: true
            spacing: 2
            Row {
                width: parent.width
                spacing: 6
                Text {
                    id: name
                    text: root.modelData.name
                    color: Theme.textPrimary
                    font.pixelSize: 13; font.weight: Font.Bold
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, parent.width - (badge.visible ? badge.width + 6 : 0))
                }
                BackupBadge {
                    id: badge
                    objectName: "rootBadge"
                    anchors.verticalCenter: name.verticalCenter
                    visible: text !== ""
                    text: root.state === "denied" ? BackupTexts.text(BackupTexts.BadgeDenied)
                        : root.state === "partial" ? BackupTexts.text(BackupTexts.BadgePartial)
                        : root.state === "missing" ? BackupTexts.text(BackupTexts.BadgeMissing) : ""
                    ink: root.state === "denied" ? Theme.dangerInk
                       : root.state === "partial" ? Theme.noticeInk : Theme.textMuted
                }
            }
            Text {
                width: parent.width
                text: root.modelData.path
                color: Theme.textMuted
                font.pixelSize: 12
                elide: Text.ElideMiddle
            }
        }
        QoBtn {
            objectName: "excludeButton"
            kind: QoBtnKind.Danger
            compact: true
            label: BackupTexts.text(BackupTexts.Exclude)
            enabled: !root.busy
            onClicked: root.removeClicked(root.modelData.id)
        }
    }
    Text {
        visible: root.modelData.detail !== ""
        width: parent.width
        text: root.modelData.detail
        color: root.state === "denied" ? Theme.danger : Theme.textSecondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    Flow {
        visible: root.state === "denied" || root.state === "partial"
        width: parent.width
        spacing: 8
        QoBtn {
            objectName: "permissionsButton"
            kind: QoBtnKind.Secondary
            compact: true
            iconName: "lock_open"
            label: BackupTexts.text(BackupTexts.OpenPermissions)
            onClicked: root.permissionsClicked()
        }
        Text {
            height: 26
            verticalAlignment: Text.AlignVCenter
            text: BackupTexts.text(BackupTexts.PermissionsHint)
            color: Theme.textMuted
            font.pixelSize: 12
        }
    }
}
