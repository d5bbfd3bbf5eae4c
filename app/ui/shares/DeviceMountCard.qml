import QtQuick
import Torvane.Kit
import Torvane.Shares

// One other device: online dot, name, mount folder badge and key, its status; Connect or Open;
// when connected the folder with Disconnect and Copy; an error with Retry.
SharePanel {
    id: root
    required property string key
    required property string title
    required property bool online
    required property string status
    required property bool connected
    required property bool busy
    required property string folder
    required property string folderName
    required property string error
    required property bool showOpen
    required property bool showConnect
    required property bool dim
    required property string hint
    required property string connectLabel
    required property string openLabel
    required property string connectedLabel
    required property string disconnectLabel
    required property string copyLabel
    required property string retryLabel
    signal connectClicked()
    signal openClicked()
    signal disconnectClicked()
    signal copyClicked()
    Item {
        width: parent.width; height: Math.max(info.implicitHeight, 34)
        Rectangle { id: dot; width: 9; height: 9; radius: 4.5; anchors.verticalCenter: parent.verticalCenter; color: root.online ? Theme.brandOrange : Theme.textMuted }
        QoIcon { id: pc; x: 17; anchors.verticalCenter: parent.verticalCenter; name: "computer"; width: 20; height: 20; color: root.dim ? Theme.textMuted : Theme.accent }
        Column {
            id: info
            x: 45; width: parent.width - 45 - action.width - 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Row {
                width: parent.width; spacing: 6
                Text { text: root.title; color: root.dim ? Theme.textSecondary : Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 14; font.weight: Font.Bold; elide: Text.ElideRight; width: Math.min(implicitWidth, parent.width - badge.width - 6) }
                Rectangle {
                    id: badge
                    objectName: "mountBadge"
                    visible: root.connected && root.folderName !== ""
                    width: visible ? badgeText.implicitWidth + 12 : 0; height: 18; radius: 9; anchors.verticalCenter: parent.verticalCenter
                    color: Theme.tint(Theme.success, 0.14)
                    Text { id: badgeText; anchors.centerIn: parent; text: root.folderName; color: Theme.success; font.pixelSize: 11; font.weight: Font.Bold }
                }
            }
            Text { text: root.key; color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 11 }
            Text { objectName: "mountStatus"; width: parent.width; text: root.status; color: root.dim ? Theme.textMuted : Theme.textSecondary; font.pixelSize: 12; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight }
        }
        QoBtn {
            id: action
            objectName: "mountAction"
            anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
            visible: root.showOpen || root.showConnect
            width: visible ? implicitWidth : 0
            kind: QoBtnKind.Secondary; compact: true
            iconName: root.showOpen ? "folder" : "drive"
            label: root.showOpen ? root.openLabel : root.connectLabel
            enabled: !root.busy
            onClicked: root.showOpen ? root.openClicked() : root.connectClicked()
        }
    }
    Column {
        visible: root.connected
        width: parent.width; spacing: 6
        Item {
            width: parent.width; height: 24
            Row {
                anchors.verticalCenter: parent.verticalCenter; spacing: 6
                Rectangle { width: 7; height: 7; radius: 3.5; color: Theme.success; anchors.verticalCenter: parent.verticalCenter }
                Text { text: root.connectedLabel; color: Theme.success; font.pixelSize: 12; font.weight: Font.DemiBold }
            }
            ShareLink { objectName: "mountDisconnect"; anchors.right: parent.right; label: root.disconnectLabel; color: Theme.danger; enabled: !root.busy; onClicked: root.disconnectClicked() }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.hint; color: Theme.textMuted; font.pixelSize: 11 }
        Item {
            width: parent.width; height: 22
            Text { width: parent.width - copy.width - 8; anchors.verticalCenter: parent.verticalCenter; text: root.folder; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pixelSize: 11; elide: Text.ElideMiddle }
            ShareLink { id: copy; anchors.right: parent.right; label: root.copyLabel; iconName: "copy"; onClicked: root.copyClicked() }
        }
    }
    Item {
        visible: root.error !== ""
        width: parent.width; height: visible ? Math.max(err.implicitHeight, retry.implicitHeight) : 0
        Text { id: err; objectName: "mountError"; width: parent.width - retry.width - 8; text: root.error; color: Theme.danger; font.pixelSize: 12; wrapMode: Text.Wrap; maximumLineCount: 4; elide: Text.ElideRight }
        ShareLink { id: retry; objectName: "mountRetry"; anchors.right: parent.right; label: root.retryLabel; enabled: !root.busy; onClicked: root.connectClicked() }
    }
}
