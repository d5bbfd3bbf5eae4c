import QtQuick
import Torvane.Kit
import Torvane.Shares

// One other device: online dot, name, mount folder badge and key, its status; Connect or Open;
// when connected the folder with Disconnect and Copy; an error with Retry.
SharePanel {
    id: root
    required property var card
    signal connectClicked()
    signal openClicked()
    signal disconnectClicked()
    signal copyClicked()
    Item {
        width: parent.width; height: Math.max(info.implicitHeight, 34)
        Rectangle { id: dot; width: 9; height: 9; radius: 4.5; anchors.verticalCenter: parent.verticalCenter; color: root.card.online ? Theme.brandOrange : Theme.textMuted }
        QoIcon { id: pc; x: 17; anchors.verticalCenter: parent.verticalCenter; name: "computer"; width: 20; height: 20; color: root.card.dim ? Theme.textMuted : Theme.accent }
        Column {
            id: info
            x: 45; width: parent.width - 45 - action.width - 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Row {
                width: parent.width; spacing: 6
                Text { text: root.card.title; color: root.card.dim ? Theme.textSecondary : Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 14; font.weight: Font.Bold; elide: Text.ElideRight; width: Math.min(implicitWidth, parent.width - badge.width - 6) }
                Rectangle {
                    id: badge
                    objectName: "mountBadge"
                    visible: root.card.connected && root.card.folderName !== ""
                    width: visible ? badgeText.implicitWidth + 12 : 0; height: 18; radius: 9; anchors.verticalCenter: parent.verticalCenter
                    color: Theme.tint(Theme.success, 0.14)
                    Text { id: badgeText; anchors.centerIn: parent; text: root.card.folderName; color: Theme.success; font.pixelSize: 11; font.weight: Font.Bold }
                }
            }
            Text { text: root.card.key; color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 11 }
            Text { objectName: "mountStatus"; width: parent.width; text: root.card.status; color: root.card.dim ? Theme.textMuted : Theme.textSecondary; font.pixelSize: 12; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight }
        }
        QoBtn {
            id: action
            objectName: "mountAction"
            anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
            visible: root.card.showOpen || root.card.showConnect
            width: visible ? implicitWidth : 0
            kind: QoBtnKind.Secondary; compact: true
            iconName: root.card.showOpen ? "folder" : "drive"
            label: root.card.showOpen ? root.card.openLabel : root.card.connectLabel
            enabled: !root.card.busy
            onClicked: root.card.showOpen ? root.openClicked() : root.connectClicked()
        }
    }
    Column {
        visible: root.card.connected
        width: parent.width; spacing: 6
        Item {
            width: parent.width; height: 24
            Row {
                anchors.verticalCenter: parent.verticalCenter; spacing: 6
                Rectangle { width: 7; height: 7; radius: 3.5; color: Theme.success; anchors.verticalCenter: parent.verticalCenter }
                Text { text: root.card.connectedLabel; color: Theme.success; font.pixelSize: 12; font.weight: Font.DemiBold }
            }
            ShareLink { objectName: "mountDisconnect"; anchors.right: parent.right; label: root.card.disconnectLabel; color: Theme.danger; enabled: !root.card.busy; onClicked: root.disconnectClicked() }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.card.hint; color: Theme.textMuted; font.pixelSize: 11 }
        Item {
            width: parent.width; height: 22
            Text { width: parent.width - copy.width - 8; anchors.verticalCenter: parent.verticalCenter; text: root.card.folder; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pixelSize: 11; elide: Text.ElideMiddle }
            ShareLink { id: copy; anchors.right: parent.right; label: root.card.copyLabel; iconName: "copy"; onClicked: root.copyClicked() }
        }
    }
    Item {
        visible: root.card.error !== ""
        width: parent.width; height: visible ? Math.max(err.implicitHeight, retry.implicitHeight) : 0
        Text { id: err; objectName: "mountError"; width: parent.width - retry.width - 8; text: root.card.error; color: Theme.danger; font.pixelSize: 12; wrapMode: Text.Wrap; maximumLineCount: 4; elide: Text.ElideRight }
        ShareLink { id: retry; objectName: "mountRetry"; anchors.right: parent.right; label: root.card.retryLabel; enabled: !root.card.busy; onClicked: root.connectClicked() }
    }
}
