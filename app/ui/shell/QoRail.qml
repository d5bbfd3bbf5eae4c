import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.Shell

// The wide layout's navigation column: brand, Connect, the three zones, the collapse toggle and
// the foot with this device's status. Collapsed (54 px) it shows icons with tooltips.
Item {
    id: root
    objectName: "rail"
    property int section: 0
    property bool connectOpen: false
    signal selectRequested(int section)
    signal connectRequested()
    signal myAiRequested()
    signal projectsRequested()
    readonly property bool collapsed: ShellNav.railCollapsed
    readonly property bool connected: AppState.tunnelState === 2  // TunnelState.active
    readonly property string address: AppState.myOverlayIp !== "" ? AppState.myOverlayIp : AppState.tunnelAddress
    function sel(n) { return !root.connectOpen && root.section === n }

    width: collapsed ? 54 : 212
    Behavior on width { NumberAnimation { duration: 160 } }
    clip: true

    Rectangle {
        id: body
        width: parent.width
        height: parent.height - foot.height - 5
        radius: 16
        color: Theme.panel
        border.color: Theme.cardBorder
        clip: true
        Column {
            x: 4; y: 6
            width: parent.width - 8
            spacing: 0
            Row {
                height: 38
                x: root.collapsed ? (parent.width - 32) / 2 : 6
                spacing: 7
                QoBrandMark {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32; height: 35
                    color: Theme.accent
                    live: root.connected
                }
                QoWordmark {
                    visible: !root.collapsed
                    anchors.verticalCenter: parent.verticalCenter
                    width: 92; height: 24
                    color: Theme.textPrimary
                }
            }
            Item { width: 1; height: 6 }
            RailItem {
                objectName: "rail_connect"
                width: parent.width; collapsed: root.collapsed
                iconName: "connect"; label: ShellTexts.t("connectItem")
                selected: root.connectOpen
                onClicked: root.connectRequested()
            }
            Item { width: 1; height: 6 }
            RailZone {
                width: parent.width; tint: Theme.brandOrange
                RailItem { objectName: "rail_projects"; width: parent.width; collapsed: root.collapsed; iconName: "project"; label: ShellTexts.t("talkMenu"); selected: root.sel(1); onClicked: root.projectsRequested() }
                RailItem { objectName: "rail_myAi"; width: parent.width; collapsed: root.collapsed; iconName: "ai_bot"; label: ShellTexts.t("chatMenu"); selected: root.sel(4); onClicked: root.myAiRequested() }
            }
            Item { width: 1; height: 8 }
            RailZone {
                width: parent.width; tint: Theme.success
                RailItem { objectName: "rail_talk"; width: parent.width; collapsed: root.collapsed; iconName: "chat"; label: ShellTexts.t("peopleTalk"); soon: true }
                RailItem { objectName: "rail_member"; width: parent.width; collapsed: root.collapsed; iconName: "member"; label: ShellTexts.t("member"); soon: true }
            }
            Item { width: 1; height: 8 }
            RailZone {
                width: parent.width; tint: Theme.textPrimary
                RailItem { objectName: "rail_cloud"; width: parent.width; collapsed: root.collapsed; iconName: "cloud_upload"; label: ShellTexts.t("cloud"); selected: root.sel(2); onClicked: root.selectRequested(2) }
                RailItem { objectName: "rail_backup"; width: parent.width; collapsed: root.collapsed; iconName: "cloud_restore"; label: ShellTexts.t("backupItem"); selected: root.sel(5); onClicked: root.selectRequested(5) }
                RailItem { objectName: "rail_devices"; width: parent.width; collapsed: root.collapsed; iconName: "desktop"; label: ShellTexts.t("devicesItem"); selected: root.sel(0); onClicked: root.selectRequested(0) }
                RailItem { objectName: "rail_settings"; width: parent.width; collapsed: root.collapsed; iconName: "settings"; label: ShellTexts.t("settingsItem"); selected: root.sel(3); onClicked: root.selectRequested(3) }
                RailItem { objectName: "rail_webConsole"; width: parent.width; collapsed: root.collapsed; iconName: "open_external"; label: ShellTexts.t("webConsole"); onClicked: WebConsole.open() }
            }
        }
        AbstractButton {
            objectName: "railToggle"
            anchors.bottom: parent.bottom; anchors.bottomMargin: 10
            anchors.horizontalCenter: parent.horizontalCenter
            width: toggleRow.implicitWidth + 12; height: 16
            onClicked: ShellNav.toggleRail()
            background: Rectangle { radius: 10; color: Theme.transparent; border.color: Theme.line2 }
            Item {
        anchors.fill: parent
                Row {
                    id: toggleRow
                    anchors.centerIn: parent
                    spacing: 3
                    QoIcon { width: 12; height: 12; anchors.verticalCenter: parent.verticalCenter; name: root.collapsed ? "chevron_right" : "chevron_left"; color: Theme.textMuted }
                    Text { visible: !root.collapsed; text: ShellTexts.t("collapse"); color: Theme.textMuted; font.pixelSize: 10 }
                }
            }
        }
    }
    AbstractButton {
        id: foot
        objectName: "railFoot"
        anchors.bottom: parent.bottom
        width: parent.width; height: 62
        onClicked: root.selectRequested(0)
        background: Rectangle { radius: 16; color: Theme.floatBg; border.color: Theme.cardBorder }
        Item {
        anchors.fill: parent
            LiveDot {
                id: dot
                x: root.collapsed ? (parent.width - 10) / 2 : 12
                anchors.verticalCenter: parent.verticalCenter
                width: 10; height: 10
                live: root.connected
            }
            Column {
                visible: !root.collapsed
                anchors.left: dot.right; anchors.leftMargin: 9
                anchors.right: parent.right; anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                Text {
                    text: ShellTexts.t(root.connected ? "connected" : "disconnected")
                    color: root.connected ? Theme.textPrimary : Theme.textMuted
                    font.pixelSize: 13; font.bold: true
                }
                Text {
                    objectName: "railDeviceLine"
                    width: parent.width
                    elide: Text.ElideRight
                    text: AppState.hostName + (root.connected && root.address !== "" ? "  ·  " + root.address : "")
                    color: Theme.textMuted
                    font.family: Theme.monoFamily; font.pixelSize: 11
                }
                Text {
                    width: parent.width
                    elide: Text.ElideRight
                    text: AppState.email !== "" ? AppState.email : ShellTexts.t("signedIn")
                    color: Theme.textMuted
                    font.pixelSize: 11
                }
            }
        }
    }
}
