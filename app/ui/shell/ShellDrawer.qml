import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.Shell

// The narrow layout's drawer: the account header, the connect button and the items; the
// highlight follows the last drawer choice.
Drawer {
    id: root
    objectName: "drawer"
    property real parentHeight: 0
    signal itemTapped(string item)
    readonly property int sel: ShellNav.drawerSelection
    readonly property string address: AppState.myOverlayIp !== "" ? AppState.myOverlayIp : AppState.tunnelAddress
    width: 268
    height: parentHeight
    background: Rectangle { color: Theme.panel }

    Item {
        anchors.fill: parent
        Flickable {
            anchors.top: parent.top; anchors.bottom: copyright.top
            width: parent.width
            contentHeight: col.implicitHeight
            clip: true
            Column {
                id: col
                width: parent.width
                Rectangle {
                    width: parent.width
                    height: head.implicitHeight + 36
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: Theme.accent }
                        GradientStop { position: 1; color: Theme.brandOrange }
                    }
                    Column {
                        id: head
                        x: 18; y: 18
                        width: parent.width - 36
                        spacing: 6
                        QoBrandMark { width: 33; height: 37; color: Theme.onAccent }
                        Text {
                            objectName: "drawerAccount"
                            width: parent.width; elide: Text.ElideRight
                            text: ShellTexts.accountLine(AppState.email)
                            color: Theme.onAccent; font.pixelSize: 13; font.bold: true
                        }
                        Text {
                            objectName: "drawerDeviceLine"
                            width: parent.width; elide: Text.ElideRight
                            text: AppState.hostName + (root.address !== "" ? "  ·  " + root.address : "")
                            color: Theme.onAccent; opacity: 0.7
                            font.family: Theme.monoFamily; font.pixelSize: 11
                        }
                    }
                }
                Item { width: 1; height: 10 }
                DrawerConnectButton { objectName: "drawerConnectButton"; x: 14; width: parent.width - 28 }
                Item { width: 1; height: 2 }
                DrawerItem { objectName: "drawer_connect"; width: parent.width; iconName: "connect"; label: ShellTexts.t("connectItem"); selected: root.sel === ShellNav.Connect; onClicked: root.itemTapped("connect") }
                Rectangle { width: parent.width; height: 12; color: Theme.transparent; Rectangle { anchors.centerIn: parent; width: parent.width - 36; height: 1; color: Theme.cardBorder } }
                DrawerItem { objectName: "drawer_projects"; width: parent.width; iconName: "project"; label: ShellTexts.t("talkMenu"); selected: root.sel === ShellNav.Projects; onClicked: root.itemTapped("projects") }
                DrawerItem { objectName: "drawer_myAi"; width: parent.width; iconName: "ai_bot"; label: ShellTexts.t("chatMenu"); selected: root.sel === ShellNav.MyAi; onClicked: root.itemTapped("myAi") }
                Rectangle { width: parent.width; height: 12; color: Theme.transparent; Rectangle { anchors.centerIn: parent; width: parent.width - 36; height: 1; color: Theme.cardBorder } }
                DrawerItem { objectName: "drawer_talk"; width: parent.width; iconName: "chat"; label: ShellTexts.t("peopleTalk"); soon: true }
                DrawerItem { objectName: "drawer_member"; width: parent.width; iconName: "member"; label: ShellTexts.t("member"); soon: true }
                Rectangle { width: parent.width; height: 12; color: Theme.transparent; Rectangle { anchors.centerIn: parent; width: parent.width - 36; height: 1; color: Theme.cardBorder } }
                DrawerItem { objectName: "drawer_cloud"; width: parent.width; iconName: "cloud_upload"; label: ShellTexts.t("cloud"); selected: root.sel === ShellNav.Cloud; onClicked: root.itemTapped("cloud") }
                DrawerItem { objectName: "drawer_backup"; width: parent.width; iconName: "cloud_restore"; label: ShellTexts.t("backupItem"); selected: root.sel === ShellNav.Backup; onClicked: root.itemTapped("backup") }
                DrawerItem { objectName: "drawer_devices"; width: parent.width; iconName: "desktop"; label: ShellTexts.t("devicesItem"); selected: root.sel === ShellNav.Devices; onClicked: root.itemTapped("devices") }
                DrawerItem { objectName: "drawer_settings"; width: parent.width; iconName: "settings"; label: ShellTexts.t("settingsItem"); selected: root.sel === ShellNav.Settings; onClicked: root.itemTapped("settings") }
                DrawerItem { objectName: "drawer_webConsole"; width: parent.width; iconName: "open_external"; label: ShellTexts.t("openWebConsole"); onClicked: WebConsole.open() }
            }
        }
        Text {
            id: copyright
            anchors.bottom: parent.bottom; anchors.bottomMargin: 12
            x: 18; width: parent.width - 36
            text: ShellTexts.t("copyright")
            wrapMode: Text.Wrap
            color: Theme.textMuted; font.pixelSize: 11
        }
    }
}
