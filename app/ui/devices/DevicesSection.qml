import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Torvane.Core
import Torvane.Devices
import Torvane.Kit

// The devices section: status and connect button, tiles, the account's devices, new-share
// notices, the VPN mode, the addresses to give out, the adapter and the devices shared with me.
Rectangle {
    id: root
    objectName: "devicesSection"
    color: Theme.panel
    readonly property bool wide: width >= 900
    readonly property var tiles: ctl.tiles
    property alias devices: ctl

    DevicesController {
        id: ctl
        onInstallDialogRequested: installDialog.visible = true
        onInstallResult: (message) => { resultDialog.message = message; resultDialog.visible = true }
    }
    ConnectToggle { id: toggle; kind: ConnectToggle.Devices }

    Rectangle {
        id: header
        width: parent.width; height: 52
        color: Theme.panel
        RowLayout {
            anchors.fill: parent; anchors.leftMargin: 20; anchors.rightMargin: 16
            Text { Layout.fillWidth: true; text: AppState.statusLabel; elide: Text.ElideRight; color: Theme.textSecondary; font.pointSize: 12.5 * 0.75 }
            BusyIndicator { visible: toggle.busy; running: visible; Layout.preferredWidth: 18; Layout.preferredHeight: 18 }
            QoBtn {
                objectName: "devicesConnect"
                visible: !toggle.busy
                kind: toggle.active ? QoBtnKind.Secondary : QoBtnKind.Primary
                label: toggle.buttonLabel
                onClicked: toggle.toggle()
            }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.cardBorder }
    }

    Flickable {
        anchors.top: header.bottom; anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: body
            x: 20; y: 20
            width: root.width - 40
            spacing: 0
            QoSectionCard {
                objectName: "conflictCard"
                visible: ctl.conflictBody !== ""
                width: parent.width
                Row {
                    spacing: 8
                    QoIcon { width: 18; height: 18; name: "warning"; color: Theme.danger }
                    Text { text: DevicesTexts.t("conflictTitle"); color: Theme.danger; font.pixelSize: 15; font.bold: true; wrapMode: Text.Wrap; width: body.width - 80 }
                }
                Text { width: parent.width; wrapMode: Text.Wrap; text: ctl.conflictBody; color: Theme.textSecondary; font.pixelSize: 13 }
            }
            Item { visible: ctl.conflictBody !== ""; width: 1; height: 12 }
            QoSummaryRow {
                width: parent.width
                wide: root.wide
                QoSummaryTile {
                    objectName: "tileConnection"
                    Layout.fillWidth: true; Layout.preferredWidth: 100
                    label: DevicesTexts.t("connection"); iconName: "connect"
                    value: root.tiles.connValue; valueSize: 15; sub: root.tiles.connNote
                    valueColor: root.tiles.connColor; progress: root.tiles.connBar; barColor: Theme.success
                }
                QoSummaryTile {
                    Layout.fillWidth: true; Layout.preferredWidth: 100
                    label: DevicesTexts.t("thisDevice"); iconName: "desktop"
                    value: root.tiles.thisDevice; valueSize: 12; mono: true
                    trailing: [
                        QoIconButton {
                            visible: ctl.ownIpv6 !== ""
                            width: 24; height: 24; iconSize: 14
                            iconName: "copy"; ink: Theme.accent; tip: DevicesTexts.t("copy")
                            onClicked: ctl.copyAddress(ctl.ownIpv6)
                        }
                    ]
                }
                QoSummaryTile {
                    objectName: "tileAccountDevices"
                    Layout.fillWidth: true; Layout.preferredWidth: 100
                    label: DevicesTexts.t("accountDevices"); iconName: "member"
                    value: root.tiles.online; valueSize: 18; sub: root.tiles.onlineNote
                    progress: root.tiles.onlineBar
                }
                QoSummaryTile {
                    Layout.fillWidth: true; Layout.preferredWidth: 100
                    label: DevicesTexts.t("vpnMode"); iconName: "open_external"
                    value: root.tiles.vpnValue; valueSize: 15; sub: root.tiles.vpnNote
                    valueColor: root.tiles.vpnColor; progress: root.tiles.vpnBar; barColor: Theme.brandOrange
                }
            }
            Item { width: 1; height: 16 }
            GridLayout {
                width: parent.width
                columns: root.wide ? 2 : 1
                columnSpacing: 18; rowSpacing: 18
                Column {
                    Layout.fillWidth: true; Layout.preferredWidth: 5
                    Layout.fillHeight: true
                    spacing: 9
                    QoSectionLabel { width: parent.width; title: DevicesTexts.t("accountDevices"); caption: String(root.tiles.ownCount) }
                    Repeater {
                        model: ctl.ownDevices
                        delegate: OwnDeviceCard {
                            width: parent ? parent.width : 0
                        }
                        onItemAdded: (index, item) => { item.devices = ctl; item.vpnBusy = Qt.binding(() => ctl.vpnBusy) }
                    }
                    QoSectionCard {
                        visible: ctl.ownDevices.count === 0
                        width: parent.width
                        Text { text: DevicesTexts.t("noOtherDevices"); color: Theme.textMuted; font.pixelSize: 13 }
                    }
                    Repeater {
                        model: ctl.notices
                        delegate: NoticeCard {
                            width: parent ? parent.width : 0
                        }
                        onItemAdded: (index, item) => item.devices = ctl
                    }
                }
                Column {
                    Layout.fillWidth: true; Layout.preferredWidth: 4
                    Layout.fillHeight: true
                    spacing: 9
                    QoSectionLabel { width: parent.width; title: DevicesTexts.t("vpnMode") }
                    QoSectionCard {
                        objectName: "vpnCard"
                        width: parent.width
                        spacing: 2
                        VpnChoice {
                            objectName: "vpnOff"
                            width: parent.width
                            label: DevicesTexts.t("offDirect")
                            selected: !ctl.vpnOn; pending: ctl.offPending; inert: ctl.vpnBusy
                            onClicked: ctl.setVpnMode("")
                        }
                        Repeater {
                            model: ctl.exits
                            delegate: VpnChoice {
                                required property string vid
                                required label
                                required selected
                                required pending
                                objectName: "vpnExit_" + vid
                                width: parent ? parent.width : 0
                            }
                            onItemAdded: (index, item) => {
                                item.inert = Qt.binding(() => ctl.vpnBusy)
                                item.clicked.connect(() => ctl.setVpnMode(item.vid))
                            }
                        }
                        Text { visible: ctl.exits.count === 0; text: DevicesTexts.t("noVpnGate"); color: Theme.textMuted; font.pixelSize: 12 }
                        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
                        RowLayout {
                            width: parent.width
                            Text { Layout.fillWidth: true; text: DevicesTexts.t("useAsGate"); color: Theme.textPrimary; font.pixelSize: 13; wrapMode: Text.Wrap }
                            QoSwitch {
                                objectName: "gateSwitch"
                                checked: ctl.shareAsExit
                                onToggled: { checked = Qt.binding(() => ctl.shareAsExit); ctl.toggleShareAsExit() }
                            }
                        }
                        Text { visible: ctl.shareAsExit; width: parent.width; wrapMode: Text.Wrap; text: DevicesTexts.t("isGateNote"); color: Theme.textMuted; font.pixelSize: 12 }
                    }
                    Item { width: 1; height: 9 }
                    QoSectionLabel { visible: ctl.ownIpv6 !== ""; width: parent.width; title: DevicesTexts.t("addressForOthers") }
                    QoSectionCard {
                        objectName: "addressCard"
                        visible: ctl.ownIpv6 !== ""
                        width: parent.width
                        RowLayout {
                            width: parent.width
                            QoIcon { width: 16; height: 16; name: "globe"; color: Theme.accent }
                            Text { Layout.fillWidth: true; text: ctl.ownIpv6; elide: Text.ElideRight; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pixelSize: 14 }
                            QoBtn { compact: true; kind: QoBtnKind.Secondary; iconName: "copy"; label: DevicesTexts.t("copy"); onClicked: ctl.copyAddress(ctl.ownIpv6) }
                        }
                        RowLayout {
                            visible: ctl.address !== ""
                            width: parent.width
                            QoIcon { width: 16; height: 16; name: "network"; color: Theme.textMuted }
                            Text { Layout.fillWidth: true; text: ctl.address; color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 14 }
                            QoBtn { compact: true; kind: QoBtnKind.Secondary; iconName: "copy"; label: DevicesTexts.t("copy"); onClicked: ctl.copyAddress(ctl.address) }
                        }
                        Text { width: parent.width; wrapMode: Text.Wrap; text: DevicesTexts.t("addressNote"); color: Theme.textSecondary; font.pointSize: 11.5 * 0.75 }
                    }
                    Item { visible: ctl.ownIpv6 !== ""; width: 1; height: 9 }
                    QoSectionLabel { width: parent.width; title: DevicesTexts.t("networkAdapter") }
                    QoSectionCard {
                        width: parent.width
                        RowLayout {
                            width: parent.width
                            QoIcon { width: 18; height: 18; name: "ethernet"; color: Theme.accent }
                            Text { objectName: "adapterStatus"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: AppState.tunnelStatusLabel; color: Theme.textSecondary; font.pixelSize: 13 }
                            QoBtn { objectName: "adapterRetry"; visible: ctl.canRetry; compact: true; kind: QoBtnKind.Secondary; label: DevicesTexts.t("retry"); onClicked: ctl.retry() }
                        }
                    }
                    Item { visible: ctl.sharedDevices.count > 0; width: 1; height: 9 }
                    QoSectionLabel { visible: ctl.sharedDevices.count > 0; width: parent.width; title: DevicesTexts.t("sharedWithMe"); caption: String(ctl.sharedDevices.count) }
                    Repeater {
                        model: ctl.sharedDevices
                        delegate: OwnDeviceCard {
                            width: parent ? parent.width : 0
                            shared: true
                        }
                        onItemAdded: (index, item) => item.devices = ctl
                    }
                }
            }
        }
    }

    // The install question and its outcome.
    Rectangle {
        id: installDialog
        objectName: "installDialog"
        visible: false
        anchors.fill: parent
        color: Theme.tint(Theme.textPrimary, 0.35)
        function answer(yes) { visible = false; ctl.answerInstall(yes) }
        MouseArea { anchors.fill: parent; onClicked: installDialog.answer(false) }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(400, root.width - 32)
            title: DevicesTexts.t("installTitle")
            actions: [DevicesTexts.t("notNow"), DevicesTexts.t("install")]
            onActionTriggered: (index) => installDialog.answer(index === 1)
            onCloseRequested: installDialog.answer(false)
            Text { width: parent.width; wrapMode: Text.Wrap; text: DevicesTexts.t("installBody"); color: Theme.textSecondary; font.pixelSize: 13 }
        }
    }
    Rectangle {
        id: resultDialog
        objectName: "installResultDialog"
        property string message: ""
        visible: false
        anchors.fill: parent
        color: Theme.tint(Theme.textPrimary, 0.35)
        MouseArea { anchors.fill: parent; onClicked: resultDialog.visible = false }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(400, root.width - 32)
            actions: [DevicesTexts.t("ok")]
            onActionTriggered: resultDialog.visible = false
            onCloseRequested: resultDialog.visible = false
            Text { objectName: "installMessage"; width: parent.width; wrapMode: Text.Wrap; text: resultDialog.message; color: Theme.textSecondary; font.pixelSize: 13 }
        }
    }
}
