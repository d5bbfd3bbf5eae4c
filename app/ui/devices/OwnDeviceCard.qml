import QtQuick
import QtQuick.Layouts
import Torvane.Devices
import Torvane.Kit

// An own or shared device: state dot, name and state, addresses, the chip and the actions.
QoSectionCard {
    id: root
    required property string vid
    required property string label
    required property string stateLabel
    required property color stateColor
    required property string ipv6
    required property string ipv4
    required property bool canExit
    required property bool isExit
    required property string sharedBy
    required property string chip
    required property bool remote
    property DevicesController devices: null
    property bool shared: false
    property bool vpnBusy: false
    padLeft: 14; pad: 12
    RowLayout {
        width: parent.width
        spacing: 8
        Rectangle { width: 9; height: 9; radius: 4.5; color: root.stateColor; Layout.fillHeight: false }
        Column {
            Layout.fillWidth: true
            spacing: 3
            Row {
                spacing: 8
                Text { text: root.label; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 14; elide: Text.ElideRight }
                Text { objectName: "deviceState"; anchors.baseline: parent.children[0].baseline; text: root.stateLabel; color: root.stateColor; font.pixelSize: 11 }
            }
            Text { text: root.ipv6; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pixelSize: 12 }
            Text { visible: !root.shared; text: root.shared ? "" : root.ipv4; color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 12 }
            Text { visible: root.shared && root.sharedBy !== ""; text: root.shared ? root.sharedBy : ""; color: Theme.textMuted; font.pointSize: 11.5 * 0.75 }
        }
        Rectangle {
            visible: root.shared || root.canExit
            width: chip.implicitWidth + 14; height: 20; radius: 10
            color: Theme.tint(Theme.accent, 0.10)
            Text { id: chip; anchors.centerIn: parent; text: root.shared ? root.chip : DevicesTexts.t("vpnGate"); color: Theme.accent; font.pixelSize: 11; font.weight: Font.DemiBold }
        }
    }
    Flow {
        width: parent.width
        spacing: 7
        QoBtn {
            visible: !root.shared || root.remote
            compact: true; kind: QoBtnKind.Secondary; iconName: "open_external"
            label: DevicesTexts.t("remoteDesktop")
            onClicked: root.devices.openRemote(root.vid)
        }
        QoBtn {
            compact: true; kind: QoBtnKind.Secondary; iconName: "copy"
            label: DevicesTexts.t("copyAddress")
            onClicked: root.devices.copyAddress(root.ipv6)
        }
        QoBtn {
            visible: !root.shared && root.canExit
            compact: true; kind: QoBtnKind.Secondary
            label: DevicesTexts.t(!root.shared && root.isExit ? "exitingVia" : "exitViaThis")
            enabled: !root.shared && !root.isExit && !root.vpnBusy
            onClicked: root.devices.setVpnMode(root.vid)
        }
    }
}
