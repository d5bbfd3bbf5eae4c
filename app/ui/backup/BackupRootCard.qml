import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Backup

// One folder to back up, with the engine's state for it.
BackupPanel {
    id: root
    required property string rootId
    required property string name
    required property string path
    required property bool volume
    required property string rootState
    required property string detail
    property bool busy: false
    signal removeClicked(string id)
    signal permissionsClicked()
    readonly property bool blocked: root.rootState === "denied" || root.rootState === "missing"
    objectName: "rootCard_" + root.name

    RowLayout {
        width: parent.width
        spacing: 10
        QoIcon {
            Layout.preferredWidth: 20; Layout.preferredHeight: 20
            name: root.volume ? "drive" : "folder"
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
                    text: root.name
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
                    text: root.rootState === "denied" ? BackupTexts.text(BackupTexts.BadgeDenied)
                        : root.rootState === "partial" ? BackupTexts.text(BackupTexts.BadgePartial)
                        : root.rootState === "missing" ? BackupTexts.text(BackupTexts.BadgeMissing) : ""
                    ink: root.rootState === "denied" ? Theme.dangerInk
                       : root.rootState === "partial" ? Theme.noticeInk : Theme.textMuted
                }
            }
            Text {
                width: parent.width
                text: root.path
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
            onClicked: root.removeClicked(root.rootId)
        }
    }
    Text {
        visible: root.detail !== ""
        width: parent.width
        text: root.detail
        color: root.rootState === "denied" ? Theme.danger : Theme.textSecondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    Flow {
        visible: root.rootState === "denied" || root.rootState === "partial"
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
