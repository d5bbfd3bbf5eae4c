import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Shell

// The sidebar's add action: a new chat on the chats tab, the project menu on the rooms tab.
QoIconButton {
    id: root
    objectName: "sidebarAdd"
    property bool rooms: false
    signal newChat()
    signal newProject()
    signal joinByCode()
    iconName: "add"; ink: Theme.accent
    tip: rooms ? ShellTexts.t("talkMenu") : ShellTexts.t("newChat")
    onClicked: rooms ? addMenu.popup() : root.newChat()
    QoMenu {
        id: addMenu
        objectName: "addMenu"
        MenuItem { objectName: "menuNewProject"; text: ShellTexts.t("newProject"); height: 48; onTriggered: root.newProject() }
        // The join dialog belongs to its own module; the item shows once it has plugged in.
        MenuItem {
            objectName: "menuJoinByCode"
            visible: ShellNav.part("joinByCode") !== ""
            height: visible ? 48 : 0
            text: ShellTexts.t("joinByCode")
            onTriggered: root.joinByCode()
        }
    }
}
