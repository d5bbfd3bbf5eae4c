import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.Shell

// The signed-in main window: wide (from 600 px) with the rail, the sidebar and the content box,
// narrow with the drawer and one view at a time. The content pane and the sidebar are made once
// and move between the layouts, so every section keeps its state.
Rectangle {
    id: root
    objectName: "homeShell"
    color: Theme.background
    readonly property bool wide: width >= 600
    readonly property int section: shell.section
    property alias controller: shell

    HomeShellController {
        id: shell
        window: root.Window.window
        drawerExists: !root.wide
        sidebarExists: !root.wide || sidebarShownWide
        // The lists sit beside My Projects and My AI only; the connection landing has the box to itself.
        readonly property bool sidebarShownWide: shell.mobile !== HomeShellController.ConnectView
                                                 && (shell.section === 1 || shell.section === 4)
        onDrawerOpenRequested: drawer.open()
        onDrawerCloseRequested: drawer.close()
        onCreateRoomRequested: sidebar.createRoom()
        onFocusClearRequested: root.forceActiveFocus()
    }

    Component.onCompleted: Qt.callLater(() => DeepLinks.tryRedeem())

    ContentPane {
        id: pane
        parent: root.wide ? wideBox : narrowPane
        anchors.fill: parent
        shell: shell
        narrow: !root.wide
        onMenuRequested: drawer.open()
        // Narrow: the lists page; wide: the list beside the pane lights up.
        onListRequested: root.wide ? sidebar.flash() : shell.goHome()
    }
    ShellSidebar {
        id: sidebar
        parent: root.wide ? wideSidebarSlot : narrowSidebar
        anchors.fill: parent
        desktop: root.wide
        onSelectRequested: (n) => shell.select(n)
        onMenuRequested: drawer.open()
        onOpenDevices: shell.select(0)
    }

    // ---- wide
    Row {
        id: wideRow
        visible: root.wide
        anchors.fill: parent
        anchors.margins: 5
        spacing: 5
        QoRail {
            id: rail
            height: parent.height
            section: shell.section
            connectOpen: shell.mobile === HomeShellController.ConnectView
            onSelectRequested: (n) => shell.select(n)
            onConnectRequested: shell.openConnect()
            onMyAiRequested: shell.railMyAi()
            onProjectsRequested: shell.railProjects()
        }
        Item {
            id: wideSidebarSlot
            visible: shell.sidebarShownWide
            width: visible ? SidebarWidthPrefs.width : 0
            height: parent.height
        }
        SidebarResizeHandle {
            visible: shell.sidebarShownWide
            width: visible ? 5 : 0
            height: parent.height
        }
        Rectangle {
            objectName: "contentBox"
            width: wideRow.width - rail.width - 5 - (shell.sidebarShownWide ? SidebarWidthPrefs.width + 15 : 0)
            height: parent.height
            color: Theme.panel
            border.color: Theme.cardBorder
            radius: 16
            clip: true
            Item {
                id: wideBox
                anchors.fill: parent
                anchors.margins: 1
                visible: shell.mobile !== HomeShellController.ConnectView
            }
            ConnectLanding {
                objectName: "connectLanding"
                anchors.fill: parent
                anchors.margins: 1
                embedded: true
                visible: root.wide && shell.mobile === HomeShellController.ConnectView
            }
        }
    }

    // ---- narrow: the landing, the lists and the content pane, one shown at a time
    Item {
        id: narrowStack
        visible: !root.wide
        anchors.fill: parent
        focus: !root.wide
        ConnectLanding {
            objectName: "connectLanding"
            anchors.fill: parent
            embedded: false
            visible: !root.wide && shell.mobile === HomeShellController.ConnectView
            onMenuRequested: drawer.open()
        }
        Item {
            id: narrowSidebar
            anchors.fill: parent
            visible: shell.mobile === HomeShellController.ChatsView
        }
        Item {
            id: narrowPane
            anchors.fill: parent
            visible: shell.mobile === HomeShellController.SectionView
        }
        // Back in a section returns to the lists instead of leaving the page.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Left && (event.modifiers & Qt.AltModifier) && shell.mobile === HomeShellController.SectionView) {
                shell.back()
                event.accepted = true
            }
        }
        MouseArea {
            anchors.fill: parent
            id: backArea
            // Qt.BackButton, by its value (qmllint 6.4 lacks the name)
            Component.onCompleted: backArea["acceptedButtons"] = 0x8
            enabled: !root.wide && shell.mobile === HomeShellController.SectionView
            onClicked: shell.back()
        }
    }
    ShellDrawer {
        id: drawer
        parentHeight: root.height
        interactive: !root.wide
        onItemTapped: (item) => shell.drawerTap(item)
    }
    // The notice of joined rooms whose host removed this account, when its module plugged it in.
    Loader {
        z: 10
        anchors.fill: parent
        active: ShellNav.part("removalNotice") !== ""
        source: ShellNav.part("removalNotice")
    }
    Shortcut {
        sequence: "Alt+Left"
        enabled: !root.wide && shell.mobile === HomeShellController.SectionView
        onActivated: shell.back()
    }
}
