import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Shell

// The sidebar's add action: a new chat on the chats tab, the project menu on the rooms tab.
ShellIconButton {
    id: root
    objectName: "sidebarAdd"
    property bool rooms: false
    signal newChat()
    signal newProject()
    iconName: "add"; ink: Theme.accent
    tip: rooms ? ShellTexts.t("talkMenu") : ShellTexts.t("newChat")
    onClicked: rooms ? addMenu.popup() : root.newChat()
    Menu {
        id: addMenu
        MenuItem { objectName: "menuNewProject"; text: ShellTexts.t("newProject"); height: 48; onTriggered: root.newProject() }
    }
}
