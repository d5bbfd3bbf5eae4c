import QtQuick
import Torvane.Kit
import Torvane.Chat

// The card above the composer on which the user sends or cancels the query or order the own AI
// proposes to the room's other AIs.
Rectangle {
    id: root
    property ChatAiControls ai
    readonly property var proposal: ai ? ai.proposal : ({})
    readonly property var texts: ai ? ai.texts : ({})
    visible: proposal.text !== undefined
    implicitHeight: visible ? column.implicitHeight + 24 : 0
    color: Theme.tint(Theme.accent, 0.08)

    Column {
        id: column
        x: 14
        y: 12
        width: root.width - 28
        spacing: 0
        Row {
            spacing: 6
            QoIcon {
                width: 18
                height: 18
                name: root.proposal.order ? "play_circle" : "help_circle"
                color: Theme.aiInk
            }
            Text {
                objectName: "proposalHeading"
                anchors.verticalCenter: parent.verticalCenter
                text: root.proposal.heading || ""
                color: Theme.aiInk
                font.pixelSize: Math.round(12.5)
                font.bold: true
            }
        }
        Item { width: 1; height: 8 }
        Rectangle {
            width: parent.width
            height: Math.min(150, proposalText.implicitHeight + 16)
            radius: 6
            color: Theme.background
            border.color: Theme.cardBorder
            Flickable {
                anchors.fill: parent
                anchors.margins: 8
                contentHeight: proposalText.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                TextEdit {
                    id: proposalText
                    objectName: "proposalText"
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    text: root.proposal.text || ""
                    color: Theme.textPrimary
                    font.pixelSize: Math.round(12.5)
                    wrapMode: TextEdit.Wrap
                }
            }
        }
        Item { width: 1; height: 10 }
        Row {
            width: parent.width
            spacing: 8
            Text {
                objectName: "proposalTargets"
                width: parent.width - cancel.width - send.width - 16
                anchors.verticalCenter: parent.verticalCenter
                text: root.proposal.targets || ""
                color: Theme.textMuted
                font.pixelSize: Math.round(11.5)
                elide: Text.ElideRight
            }
            QoBtn {
                id: cancel
                objectName: "proposalCancel"
                compact: true
                kind: QoBtnKind.Secondary
                iconName: "close"
                label: root.texts.cancel || ""
                onClicked: root.ai.respondProposal(false)
            }
            QoBtn {
                id: send
                objectName: "proposalSend"
                compact: true
                label: root.texts.send || ""
                iconName: "send"
                onClicked: root.ai.respondProposal(true)
            }
        }
    }
}
