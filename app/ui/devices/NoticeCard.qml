import QtQuick
import Torvane.Devices
import Torvane.Kit

// A device another account newly shared with this one, until dismissed.
QoSectionCard {
    id: root
    required property string vid
    required property string message
    required property string ipv6
    required property bool remote
    property DevicesController devices: null
    padLeft: 14; pad: 12
    Row {
        spacing: 8
        QoIcon { width: 18; height: 18; name: "bell"; color: Theme.accent }
        Text { objectName: "noticeText"; width: root.width - 60; wrapMode: Text.Wrap; text: root.message; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pointSize: 13.5 * 0.75; font.bold: true }
    }
    Text { text: DevicesTexts.t("addressSame"); color: Theme.textSecondary; font.pointSize: 11.5 * 0.75 }
    Text { text: root.ipv6; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pixelSize: 13 }
    Flow {
        width: parent.width
        spacing: 7
        QoBtn { visible: root.remote; compact: true; iconName: "open_external"; label: DevicesTexts.t("openRemoteDesktop"); onClicked: root.devices.openRemote(root.vid) }
        QoBtn { compact: true; kind: QoBtnKind.Secondary; iconName: "copy"; label: DevicesTexts.t("copyAddress"); onClicked: root.devices.copyAddress(root.ipv6) }
        QoBtn { objectName: "noticeDismiss"; compact: true; kind: QoBtnKind.Secondary; label: DevicesTexts.t("dismiss"); onClicked: root.devices.dismiss(root.vid) }
    }
}
