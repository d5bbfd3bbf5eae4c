import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Pelsune

// The invite sheet: the invite made here with its copy buttons, the create button, the active
// invites with copy and revoke (a failed revocation keeps its row with why), and the notice
// about external users.
BottomSheet {
    id: root
    objectName: "inviteSheet"
    required property PelsuneController c
    readonly property PelsuneInvites m: c.invites
    readonly property var made: m ? m.created : ({})
    readonly property bool hasMade: made.code !== undefined
    onDismissed: root.c.closeInvites()

    SheetLabel { text: PelsuneTexts.t("inviteTitle") }
    SheetNote { text: PelsuneTexts.t("inviteHelp") }

    Rectangle {
        objectName: "createdCard"
        visible: root.hasMade
        width: parent.width
        height: visible ? card.implicitHeight + 24 : 0
        radius: 12
        color: Theme.panelAlt
        border.color: Theme.cardBorder
        Column {
            id: card
            y: 12
            width: parent.width - 24; x: 12
            spacing: 6
            Text {
                objectName: "createdCode"
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.hasMade ? root.made.code : ""
                color: Theme.accent
                font.pixelSize: 30; font.bold: true; font.letterSpacing: 8
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.hasMade ? root.made.expiry : ""
                color: Theme.textMuted
                font.pixelSize: 12
            }
            Text {
                objectName: "localWarning"
                visible: root.hasMade && !root.made.central
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: PelsuneTexts.t("localWarning")
                color: Theme.dangerInk
                font.pixelSize: 12
            }
            Row {
                spacing: 8
                anchors.horizontalCenter: parent.horizontalCenter
                readonly property bool hasLink: root.hasMade && root.made.link !== ""
                QoBtn {
                    objectName: "copyCode"
                    kind: QoBtnKind.Secondary
                    iconName: "copy"
                    label: PelsuneTexts.t("copyCode")
                    onClicked: root.m.copy(root.made.code, false)
                }
                QoBtn {
                    objectName: "copyLink"
                    visible: parent.hasLink
                    kind: QoBtnKind.Secondary
                    iconName: "link"
                    label: PelsuneTexts.t("copyLink")
                    onClicked: root.m.copy(root.made.link, true)
                }
            }
        }
    }
    Item { width: 1; height: 6 }
    QoBtn {
        objectName: "createInvite"
        kind: QoBtnKind.Primary
        iconName: "link"
        enabled: !(root.m && root.m.busy)
        label: PelsuneTexts.t("createInvite")
        onClicked: root.m.create()
        BusyIndicator {
            visible: root.m !== null && root.m.busy
            running: visible
            width: 16; height: 16
            x: 10; anchors.verticalCenter: parent.verticalCenter
        }
    }
    SheetLabel {
        visible: root.m !== null && root.m.list.count > 0
        text: PelsuneTexts.t("activeInvites")
    }
    Repeater {
        objectName: "inviteRows"
        model: root.m ? root.m.list : []
        onItemAdded: (index, item) => item.m = root.m
        delegate: Item {
            id: row
            required property string code
            required property string link
            required property string expiry
            required property bool central
            required property string error
            property PelsuneInvites m: null
            objectName: "invite_" + code
            width: parent ? parent.width : 300
            height: 46 + (error !== "" ? err.implicitHeight : 0)
            QoIcon { id: ticket; width: 16; height: 16; y: 14; name: "link"; color: Theme.textMuted }
            Column {
                anchors.left: ticket.right; anchors.leftMargin: 10
                anchors.right: buttons.left; anchors.rightMargin: 8
                y: 6
                Text {
                    text: row.code
                    color: Theme.textPrimary
                    font.pixelSize: 14; font.bold: true; font.letterSpacing: 2
                }
                Text { text: row.expiry; color: Theme.textMuted; font.pixelSize: 11 }
                Text {
                    id: err
                    objectName: "inviteError"
                    visible: row.error !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: row.error
                    color: Theme.danger
                    font.pixelSize: 11
                }
            }
            Row {
                id: buttons
                anchors.right: parent.right
                y: 8
                spacing: 4
                SheetIcon {
                    objectName: "inviteCopy"
                    iconName: "copy"
                    tip: PelsuneTexts.t("copyTip")
                    ink: Theme.textSecondary
                    onActivated: if (row.m) row.link !== "" ? row.m.copy(row.link, true)
                                                                      : row.m.copy(row.code, false)
                }
                SheetIcon {
                    objectName: "inviteRevoke"
                    iconName: "delete"
                    tip: PelsuneTexts.t("revokeTip")
                    ink: Theme.danger
                    onActivated: if (row.m) row.m.revoke(row.code)
                }
            }
        }
    }
    Rectangle {
        objectName: "inviteNotice"
        width: parent.width
        height: notice.implicitHeight + 20
        radius: 10
        color: Theme.tint(Theme.brandOrange, 0.14)
        Text {
            id: notice
            x: 10; y: 10
            width: parent.width - 20
            wrapMode: Text.Wrap
            text: PelsuneTexts.t("inviteNotice")
            color: Theme.noticeInk
            font.pixelSize: 11
        }
    }
}
