import QtQuick
import Torvane.Kit
import Torvane.Chats

// The one notice for the joined rooms whose host removed this account; OK drops them. A tap
// outside does not close it.
Item {
    id: root
    objectName: "removalNotice"
    property alias notice: notice

    RemovalNotice { id: notice }

    Rectangle {
        anchors.fill: parent
        visible: notice.showing
        color: Theme.modalBarrier
        MouseArea { anchors.fill: parent }
        QoDialog {
            objectName: "removalDialog"
            anchors.centerIn: parent
            width: Math.min(420, root.width - 32)
            maxWidth: 420
            maxHeight: root.height - 48
            scrollable: true
            dismissible: false
            title: notice.title
            actions: [ChatsTexts.t("ok")]
            onActionTriggered: notice.acknowledge()
            Repeater {
                model: notice.rooms
                delegate: Rectangle {
                    id: box
                    required property string title
                    required property string host
                    required property string time
                    required property bool many
                    width: parent ? parent.width : 300
                    height: boxCol.implicitHeight + 20
                    radius: 12
                    color: Theme.tint(Theme.textPrimary, 0.06)
                    Column {
                        id: boxCol
                        x: 12; y: 10
                        width: parent.width - 24
                        spacing: 4
                        // One room: label and value rows.
                        Row {
                            visible: !box.many
                            spacing: 0
                            Text { width: 52; text: ChatsTexts.t("noticeRoom"); color: Theme.textMuted; font.pixelSize: 12 }
                            Text { width: boxCol.width - 52; text: box.title; color: Theme.textPrimary; font.pixelSize: 13; wrapMode: Text.Wrap }
                        }
                        Row {
                            visible: !box.many && box.host !== ""
                            Text { width: 52; text: ChatsTexts.t("noticeHost"); color: Theme.textMuted; font.pixelSize: 12 }
                            Text { width: boxCol.width - 52; text: box.host; color: Theme.textPrimary; font.pixelSize: 13; wrapMode: Text.Wrap }
                        }
                        Row {
                            visible: !box.many && box.time !== ""
                            Text { width: 52; text: ChatsTexts.t("noticeTime"); color: Theme.textMuted; font.pixelSize: 12 }
                            Text { text: box.time; color: Theme.textPrimary; font.pixelSize: 13 }
                            Text { text: "  " + ChatsTexts.t("noticedHere"); color: Theme.textMuted; font.pixelSize: 11 }
                        }
                        // More rooms: the title and one line.
                        Text {
                            visible: box.many
                            width: boxCol.width
                            text: box.title
                            color: Theme.textPrimary
                            font.pixelSize: 13; font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        Text {
                            visible: box.many && text !== ""
                            width: boxCol.width
                            readonly property string hostPart: box.host !== "" ? ChatsTexts.t("noticeHost") + " " + box.host : ""
                            text: hostPart !== "" && box.time !== "" ? hostPart + " · " + box.time : hostPart + box.time
                            color: Theme.textMuted
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
            Text {
                objectName: "removalExplain"
                width: parent.width
                topPadding: 4
                wrapMode: Text.Wrap
                text: notice.explanation
                color: Theme.textPrimary
                lineHeight: 1.5
                font.pointSize: 13.5 * 0.75
            }
            Text {
                objectName: "removalNote"
                width: parent.width
                wrapMode: Text.Wrap
                text: notice.note
                color: Theme.textMuted
                font.pointSize: 12 * 0.75
            }
        }
    }
}
