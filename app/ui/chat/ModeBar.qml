import QtQuick
import Torvane.Kit
import Torvane.Chat

// The strip at the top of the pane: where the AI runs (a tap opens the configuration), the live
// pill with its stop while a plain thread's answer runs, the find toggle, the rule log and the
// configure button.
Rectangle {
    id: root
    required property ChatPaneController pane
    property bool findOpen: false
    property bool ruleLog: true
    signal findToggled()
    signal configRequested()
    readonly property alias liveStop: stop
    readonly property var texts: pane.texts
    readonly property alias label: roleText

    implicitHeight: 38
    color: Theme.panelAlt

    Row {
        id: left
        x: 10
        height: parent.height
        spacing: 6
        width: parent.width - right.width - 20

        Item {
            id: roleLabel
            objectName: "roleLabel"
            height: parent.height
            width: Math.max(0, Math.min(21 + roleText.implicitWidth, left.width - (pill.visible ? pill.width + 6 : 0)))
            Row {
                id: roleRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                QoIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 15
                    height: 15
                    name: root.pane.roleIcon
                    color: Theme.textSecondary
                }
                Text {
                    id: roleText
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, roleLabel.width - 21)
                    text: root.pane.roleText
                    color: Theme.textSecondary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            MouseArea {
                anchors.fill: parent
                QoHandCursor {}
                onClicked: root.configRequested()
            }
        }

        Rectangle {
            id: pill
            objectName: "livePill"
            visible: root.pane.liveShown
            anchors.verticalCenter: parent.verticalCenter
            height: 22
            width: pillRow.implicitWidth + 16
            radius: height / 2
            color: Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.1)
            border.color: Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.45)
            Row {
                id: pillRow
                anchors.centerIn: parent
                spacing: 6
                AiLivePulse {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 7
                    color: Theme.brandOrange
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.texts.live
                    color: Theme.brandOrange
                    font.pixelSize: 12
                    font.bold: true
                }
                AiStopX {
                    id: stop
                    objectName: "liveStop"
                    anchors.verticalCenter: parent.verticalCenter
                    onTapped: root.pane.stopLive()
                }
            }
        }
    }

    Row {
        id: right
        anchors.right: parent.right
        anchors.rightMargin: 6
        height: parent.height
        spacing: 2
        ModeBarButton {
            objectName: "findButton"
            visible: root.pane.hasThread
            icon: root.findOpen ? "searchx" : "search"
            ink: root.findOpen ? Theme.brandOrange : Theme.textSecondary
            tip: root.texts.find
            onClicked: root.findToggled()
        }
        ModeBarButton {
            objectName: "ruleLogButton"
            visible: root.ruleLog
            icon: root.pane.rulePassAll ? "shieldfill" : "shield"
            ink: root.pane.rulePassAll ? Theme.warning : Theme.textSecondary
            tip: root.texts.ruleLog
            onClicked: root.pane.ruleLogRequested()
        }
        ModeBarButton {
            objectName: "configButton"
            icon: "settings"
            ink: Theme.textSecondary
            tip: root.texts.configure
            onClicked: root.configRequested()
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.cardBorder
    }
}
