import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Torvane.Kit
import Torvane.Chat

// The rule log above every page: the host's audit events, newest first, and the enforcement
// mode (on a client read only, as the host's log tells it). Passing everything asks first in a
// danger-toned confirmation. RuleAuditDialogs.showRuleAuditDialog(chat) opens it.
Item {
    id: root
    property bool shown: false
    property bool confirming: false
    readonly property alias state: rules
    readonly property var texts: rules.texts
    visible: shown

    function show(chat) {
        rules.chat = chat
        confirming = false
        shown = true
        rules.open()
    }
    function hide() {
        if (!shown)
            return
        shown = false
        confirming = false
        rules.close()
        RuleAuditDialogs.noteClosed()
    }

    RuleAuditDialogState {
        id: rules
        onConfirmRequested: root.confirming = true
    }
    Component.onCompleted: RuleAuditDialogs.showRequested.connect(root.show)
    Component.onDestruction: RuleAuditDialogs.showRequested.disconnect(root.show)

    Rectangle { anchors.fill: parent; color: Theme.tint(Theme.textPrimary, 0.35) }
    MouseArea { anchors.fill: parent; onClicked: root.hide() }
    // A click on the card itself, off its controls, stays there.
    MouseArea { anchors.fill: dialog }

    QoDialog {
        id: dialog
        objectName: "ruleAuditDialog"
        anchors.centerIn: parent
        width: Math.min(520, root.width - 32)
        maxWidth: 520
        tone: QoDialogTone.Normal
        actions: [root.texts.close]
        onActionTriggered: root.hide()
        onCloseRequested: root.hide()

        Item {
            width: parent.width
            height: 28
            QoIcon {
                objectName: "modeShield"
                anchors.verticalCenter: parent.verticalCenter
                width: 20; height: 20
                name: rules.mode === RuleAuditDialogState.PassAll ? "shield_fill" : "shield"
                color: rules.mode === RuleAuditDialogState.PassAll ? Theme.warning : Theme.textSecondary
            }
            Text {
                x: 28
                anchors.verticalCenter: parent.verticalCenter
                text: root.texts.title
                color: Theme.textPrimary
                font.family: Theme.headingFamily
                font.pixelSize: 15; font.weight: Font.Bold
            }
            T.AbstractButton {
                id: refresh
                objectName: "refreshButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 28; height: 28
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: root.texts.refresh
                Accessible.name: root.texts.refresh
                Rectangle {
                    anchors.fill: parent
                    radius: 14
                    color: Theme.textPrimary
                    opacity: refresh.pressed ? 0.16 : refresh.hovered ? 0.08 : 0
                }
                QoIcon { anchors.centerIn: parent; width: 18; height: 18; name: "refresh"; color: Theme.textSecondary }
                onClicked: rules.load()
            }
        }
        Text {
            text: root.texts.heading
            color: Theme.textPrimary
            font.pixelSize: 13; font.weight: Font.Bold
        }
        Text {
            objectName: "hostOnlyNote"
            visible: !rules.canSwitch
            width: parent.width
            text: root.texts.hostOnly
            color: Theme.textMuted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        RuleModeChoice {
            objectName: "askChoice"
            width: parent.width
            label: root.texts.ask
            line: root.texts.askLine
            selected: rules.mode === RuleAuditDialogState.Ask
            enabled: rules.canSwitch && !rules.busy
            onClicked: rules.pick(RuleAuditDialogState.Ask)
        }
        RuleModeChoice {
            objectName: "passAllChoice"
            width: parent.width
            label: root.texts.passAll
            line: root.texts.passAllLine
            selected: rules.mode === RuleAuditDialogState.PassAll
            labelColor: selected ? Theme.warning : Theme.textPrimary
            enabled: rules.canSwitch && !rules.busy
            onClicked: rules.pick(RuleAuditDialogState.PassAll)
        }
        Rectangle { width: parent.width; height: 1; color: Theme.line2 }
        Item {
            width: parent.width
            height: 300
            Text {
                objectName: "errorText"
                visible: rules.error !== ""
                width: parent.width
                text: rules.error
                color: Theme.dangerInk
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            BusyIndicator {
                objectName: "loadingMark"
                anchors.centerIn: parent
                visible: rules.loading && rules.error === ""
                running: visible
                width: 32; height: 32
            }
            Text {
                objectName: "emptyText"
                visible: !rules.loading && rules.error === "" && rules.count === 0
                width: parent.width
                text: root.texts.empty
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            ListView {
                objectName: "eventList"
                anchors.fill: parent
                visible: rules.error === "" && rules.count > 0
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: rules.events
                delegate: RuleAuditRow {}
            }
        }
    }

    // The confirmation before passing everything; closing it any other way answers no.
    Item {
        anchors.fill: parent
        visible: root.confirming
        Rectangle { anchors.fill: parent; color: Theme.tint(Theme.textPrimary, 0.25) }
        MouseArea { anchors.fill: parent; onClicked: { root.confirming = false; rules.answerConfirm(false) } }
        MouseArea { anchors.fill: confirm }
        QoDialog {
            id: confirm
            objectName: "passAllConfirm"
            anchors.centerIn: parent
            width: Math.min(400, root.width - 48)
            tone: QoDialogTone.Danger
            title: root.texts.confirmTitle
            actions: [root.texts.cancel, root.texts["switch"]]
            onActionTriggered: (index) => { root.confirming = false; rules.answerConfirm(index === 1) }
            onCloseRequested: { root.confirming = false; rules.answerConfirm(false) }
            Text {
                width: parent.width
                text: root.texts.confirmText
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }
}
