import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.Shell

// The list column: the tab's title and add action above the chat list (desktop: two cards;
// phone: one card with the menu row, the pick-room hint and the connection footer).
Item {
    id: root
    objectName: "sidebar"
    property bool desktop: true
    signal selectRequested(int section)
    signal menuRequested()
    signal openDevices()
    readonly property bool rooms: ShellNav.listTab === ShellNav.Pelsune
    readonly property bool connected: AppState.tunnelState === 2  // TunnelState.active
    readonly property string address: AppState.myOverlayIp !== "" ? AppState.myOverlayIp : AppState.tunnelAddress

    function createRoom() { ctl.createRoom() }
    // Points at the list: its card's border lights up for a moment.
    function flash() { flashing.restart() }
    property real flashLevel: 0
    SequentialAnimation {
        id: flashing
        NumberAnimation { target: root; property: "flashLevel"; from: 0; to: 1; duration: 160 }
        PauseAnimation { duration: 500 }
        NumberAnimation { target: root; property: "flashLevel"; to: 0; duration: 400 }
    }
    // A fresh join dialog each time.
    function openJoin() { joinLoader.active = false; joinLoader.active = true }
    Component.onCompleted: SidebarWidthPrefs.load()

    SidebarController {
        id: ctl
        onSelectRequested: (n) => root.selectRequested(n)
        onNewRoomDialogRequested: (base) => newRoom.openFor(base)
    }

    // Desktop: title card and list card.
    Column {
        visible: root.desktop
        anchors.fill: parent
        spacing: 5
        Rectangle {
            width: parent.width; height: 44
            radius: 16; color: Theme.panel; border.color: Theme.cardBorder
            Text {
                anchors.left: parent.left; anchors.right: addSlot.left; anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: ShellTexts.t(root.rooms ? "coworkByHistory" : "talkWithAi")
                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12
                color: Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 16; font.bold: true
            }
            SidebarAddButton { id: addSlot; rooms: root.rooms; anchors.right: parent.right; anchors.rightMargin: 4; anchors.verticalCenter: parent.verticalCenter; onNewChat: ctl.newChat(); onNewProject: ctl.createRoom(); onJoinByCode: root.openJoin() }
        }
        Rectangle {
            id: listCard
            objectName: "sidebarListCard"
            width: parent.width; height: parent.height - 49
            radius: 16; color: Theme.panel
            border.color: Qt.tint(Theme.cardBorder, Theme.tint(Theme.accent, root.flashLevel))
            border.width: 1 + root.flashLevel
            clip: true
            // The chat list, when its module has plugged it in.
            Loader {
                anchors.fill: parent; anchors.margins: 1
                active: root.desktop && ShellNav.part("sidebarList") !== ""
                source: ShellNav.part("sidebarList")
            }
        }
    }

    // Phone: one flat card.
    Rectangle {
        visible: !root.desktop
        anchors.fill: parent
        color: Theme.panel
        Column {
            anchors.fill: parent
            Item {
                width: parent.width; height: 52
                QoIconButton { id: menuBtn; x: 6; anchors.verticalCenter: parent.verticalCenter; iconName: "menu"; tip: ShellTexts.t("menu"); onClicked: root.menuRequested() }
                QoBrandLockup { anchors.centerIn: parent; size: 18; color: Theme.textPrimary; width: implicitWidth; height: implicitHeight }
                SidebarAddButton { rooms: root.rooms; anchors.right: parent.right; anchors.rightMargin: 6; anchors.verticalCenter: parent.verticalCenter; onNewChat: ctl.newChat(); onNewProject: ctl.createRoom(); onJoinByCode: root.openJoin() }
            }
            Text {
                width: parent.width; height: 32
                horizontalAlignment: Text.AlignHCenter
                text: ShellTexts.t(root.rooms ? "coworkByHistory" : "talkWithAi")
                color: Theme.textPrimary; font.family: Theme.headingFamily; font.pixelSize: 16; font.bold: true
            }
            Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
            Rectangle {
                objectName: "pickRoomHint"
                visible: root.rooms && ShellNav.blankPane
                x: 10; width: parent.width - 20; height: visible ? 34 : 0
                radius: 10; color: Theme.tint(Theme.accent, 0.12)
                Row {
                    anchors.verticalCenter: parent.verticalCenter; x: 10; spacing: 8
                    QoIcon { width: 16; height: 16; name: "touch"; color: Theme.accent }
                    Text { text: ctl.pickRoomHint; color: Theme.accent; font.pixelSize: 12; elide: Text.ElideRight }
                }
            }
            Item {
                id: phoneList
                width: parent.width; height: parent.height - 52 - 33 - (root.rooms && ShellNav.blankPane ? 34 : 0) - footer.height - 1
                Loader {
                    anchors.fill: parent
                    active: !root.desktop && ShellNav.part("sidebarList") !== ""
                    source: ShellNav.part("sidebarList")
                }
            }
            Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
            AbstractButton {
                id: footer
                objectName: "connectionFooter"
                width: parent.width; height: 66
                onClicked: root.openDevices()
                Column {
                    anchors.fill: parent
                    leftPadding: 16; topPadding: 10; spacing: 2
                    Row {
                        spacing: 7
                        Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 9; height: 9; radius: 4.5; color: root.connected ? Theme.brandOrange : Theme.textMuted }
                        Text { text: ShellTexts.t(root.connected ? "connected" : "disconnected"); color: root.connected ? Theme.textPrimary : Theme.textMuted; font.family: Theme.headingFamily; font.pixelSize: 13; font.bold: true }
                    }
                    Text { width: footer.width - 32; elide: Text.ElideRight; text: AppState.hostName + (root.connected && root.address !== "" ? "  ·  " + root.address : ""); color: Theme.textMuted; font.family: Theme.monoFamily; font.pixelSize: 11 }
                    Text { width: footer.width - 32; elide: Text.ElideRight; text: ShellTexts.accountLine(AppState.email); color: Theme.textMuted; font.pixelSize: 11 }
                }
            }
        }
    }
    Loader {
        id: joinLoader
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        active: false
        source: ShellNav.part("joinByCode")
    }
    NewRoomDialog {
        id: newRoom
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        onCreateRequested: (folder, name) => ctl.createWith(folder, name)
    }
}
