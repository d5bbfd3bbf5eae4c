import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Shell

// An own or shared device: state dot, name and state, addresses, the chip and the actions.
ShellCard {
    id: root
    required property var device
    property DevicesController devices: null
    property bool shared: false
    property bool vpnBusy: false
    padLeft: 14; pad: 12
    RowLayout {
        width: parent.width
        spacing: 8
        Rectangle { width: 9; height: 9; radius: 4.5; color: root.device.stateColor; Layout.fillHeight: false }
        Column {
            Layout.fillWidth: true
            spacing: 3
            Row {
                spacing: 8
                Text { text: root.device.label; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 14; elide: Text.ElideRight }
                Text { objectName: "deviceState"; anchors.baseline: parent.children[0].baseline; text: root.device.stateLabel; color: root.device.stateColor; font.pixelSize: 11 }
            }
            Text { text: root.device.ipv6; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pixelSize: 12 }
            Text { visible: !root.shared; text: root.shared ? "" : root.device.ipv4; color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 12 }
            Text { visible: root.shared && root.device.sharedBy !== ""; text: root.shared ? root.device.sharedBy : ""; color: Theme.textMuted; font.pointSize: 11.5 * 0.75 }
        }
        Rectangle {
            visible: root.shared || root.device.canExit
            width: chip.implicitWidth + 14; height: 20; radius: 10
            color: Theme.tint(Theme.accent, 0.10)
            Text { id: chip; anchors.centerIn: parent; text: root.shared ? root.device.chip : ShellTexts.t("vpnGate"); color: Theme.accent; font.pixelSize: 11; font.weight: Font.DemiBold }
        }
    }
    Flow {
        width: parent.width
        spacing: 7
        QoBtn {
            visible: !root.shared || root.device.remote
            compact: true; kind: QoBtnKind.Secondary; iconName: "open_external"
            label: ShellTexts.t("remoteDesktop")
            onClicked: root.devices.openRemote(root.device.vid)
        }
        QoBtn {
            compact: true; kind: QoBtnKind.Secondary; iconName: "copy"
            label: ShellTexts.t("copyAddress")
            onClicked: root.devices.copyAddress(root.device.ipv6)
        }
        QoBtn {
            visible: !root.shared && root.device.canExit
            compact: true; kind: QoBtnKind.Secondary
            label: ShellTexts.t(!root.shared && root.device.isExit ? "exitingVia" : "exitViaThis")
            enabled: !root.shared && !root.device.isExit && !root.vpnBusy
            onClicked: root.devices.setVpnMode(root.device.vid)
        }
    }
}
