import QtQuick
import Torvane.Kit
import Torvane.Pelsune

// Who takes part: the first members' faces, the counts, the live AI pills (two at most, then
// "+ n") or one box with the number of AI, and "Manage"; a tap opens the manage sheet.
Item {
    id: root
    objectName: "participantsStrip"
    required property PelsuneController c
    readonly property var p: c.participants
    readonly property var avatars: p.avatars !== undefined ? p.avatars : []
    readonly property var pills: p.pills !== undefined ? p.pills : []
    implicitHeight: 40
    height: implicitHeight

    MouseArea {
        objectName: "participantsTap"
        anchors.fill: parent
        onClicked: root.c.openManage()
        QoHandCursor {}
    }
    Row {
        x: 14
        spacing: 8
        anchors.verticalCenter: parent.verticalCenter
        QoIcon { width: 16; height: 16; name: "group"; color: Theme.textSecondary; anchors.verticalCenter: parent.verticalCenter }
        Item {
            objectName: "avatarStack"
            visible: root.avatars.length > 0
            width: root.avatars.length > 0 ? (root.avatars.length - 1) * 14 + 20 : 0
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            Repeater {
                model: root.avatars
                delegate: Rectangle {
                    required property int index
                    required property var modelData
                    x: index * 14 - 1; y: 0
                    z: 10 - index
                    width: 22; height: 22; radius: 8
                    color: Theme.panel
                    PelsuneAvatar {
                        x: 1; y: 1
                        size: 20
                        letter: parent.modelData.letter
                    }
                }
            }
        }
        Text {
            objectName: "participantCounts"
            text: root.p.counts !== undefined ? root.p.counts : ""
            color: Theme.textSecondary
            font.pixelSize: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        Item { width: 4; height: 1 }
        Repeater {
            model: root.pills
            onItemAdded: (index, item) => item.c = root.c
            delegate: LivePill {
                required property var modelData
                label: modelData.label
                device: modelData.device
                since: modelData.since
                background: modelData.bg
                stoppable: modelData.stop
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            }
        }
        Text {
            objectName: "pillsMore"
            visible: text !== ""
            text: root.p.more !== undefined ? root.p.more : ""
            color: Theme.textSecondary
            font.pixelSize: 12; font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
        Rectangle {
            objectName: "aiChipBox"
            visible: box.text !== ""
            width: box.implicitWidth + 16; height: 20; radius: 10
            color: Theme.panelAlt
            border.color: Theme.cardBorder
            anchors.verticalCenter: parent.verticalCenter
            Text {
                id: box
                objectName: "aiChipBoxText"
                anchors.centerIn: parent
                text: root.p.chipBox !== undefined ? root.p.chipBox : ""
                color: Theme.textMuted
                font.pixelSize: 11
                elide: Text.ElideRight
            }
        }
    }
    Text {
        objectName: "manageWord"
        anchors.right: parent.right; anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: root.p.manage !== undefined ? root.p.manage : ""
        color: Theme.accent
        font.family: Theme.headingFamily
        font.pixelSize: 12; font.bold: true
    }
}
