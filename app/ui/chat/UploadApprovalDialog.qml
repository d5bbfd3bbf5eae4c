import QtQuick
import Torvane.Kit
import Torvane.Chat

// The room host's approval of members' large uploads: one card per pending request with Refuse
// and Allow, and Refuse all / Allow all; a tap outside does not close it, and it closes itself
// once nothing is pending.
Item {
    id: root
    property ChatAiControls ai
    readonly property GateCardRows cards: ai ? ai.gateCards : null
    readonly property var texts: ai ? ai.texts : ({})
    visible: ai !== null && ai.gateDialogOpen
    z: 46

    Rectangle {
        anchors.fill: parent
        color: Theme.modalBarrier
    }
    MouseArea {
        anchors.fill: parent
    }
    QoDialog {
        id: dialog
        objectName: "approvalDialog"
        anchors.centerIn: parent
        width: Math.min(460, root.width - 32)
        maxWidth: 460
        dismissible: false
        scrollable: true
        maxHeight: root.height - 40
        title: root.ai ? root.ai.gateTitle : ""
        actions: [root.texts.refuseAll, root.texts.allowAll]
        onActionTriggered: index => root.ai.decideAll(index === 1)
        Column {
            objectName: "approvalCards"
            width: Math.min(420, parent.width)
            spacing: 8
            Repeater {
                model: root.cards
                onItemAdded: (i, item) => {
                    item.allowText = Qt.binding(() => root.texts.allow)
                    item.refuseText = Qt.binding(() => root.texts.refuse)
                    item.answered.connect(yes => root.ai.decide(item.requestId, yes))
                }
                Rectangle {
                    id: card
                    required property string requestId
                    required property string name
                    required property string detail
                    required property string reasons
                    property string allowText
                    property string refuseText
                    signal answered(bool yes)
                    objectName: "approvalCard"
                    width: parent ? parent.width : 0
                    height: Math.max(info.implicitHeight, buttons.implicitHeight) + 20
                    radius: 10
                    color: Theme.panelAlt
                    border.color: Theme.cardBorder
                    Column {
                        id: info
                        x: 12
                        y: 10
                        width: card.width - buttons.width - 36
                        spacing: 3
                        Text {
                            objectName: "cardName"
                            width: parent.width
                            text: card.name
                            color: Theme.textPrimary
                            font.pixelSize: 13
                            font.bold: true
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "cardDetail"
                            width: parent.width
                            text: card.detail
                            color: Theme.textSecondary
                            font.pixelSize: Math.round(11.5)
                            wrapMode: Text.Wrap
                        }
                        Text {
                            objectName: "cardReasons"
                            width: parent.width
                            text: card.reasons
                            color: Theme.warning
                            font.pixelSize: Math.round(11.5)
                            wrapMode: Text.Wrap
                        }
                    }
                    Row {
                        id: buttons
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        QoBtn {
                            objectName: "refuseButton"
                            compact: true
                            kind: QoBtnKind.Secondary
                            label: card.refuseText
                            onClicked: card.answered(false)
                        }
                        QoBtn {
                            objectName: "allowButton"
                            compact: true
                            label: card.allowText
                            onClicked: card.answered(true)
                        }
                    }
                }
            }
        }
    }
}
