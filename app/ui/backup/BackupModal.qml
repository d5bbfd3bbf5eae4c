import QtQuick
import Torvane.Kit

// A dialog over the section: a scrim that takes every click and the dialog frame in the middle.
// Dismissing (the close button) emits closeRequested.
Item {
    id: root
    property alias title: dialog.title
    property alias tone: dialog.tone
    property alias actions: dialog.actions
    property alias dialogWidth: dialog.width
    default property alias content: dialog.content
    signal actionTriggered(int index)
    signal closeRequested()
    z: 20
    Rectangle { anchors.fill: parent; color: Theme.dark ? Theme.background : Theme.textPrimary; opacity: Theme.dark ? 0.6 : 0.32 }
    MouseArea { anchors.fill: parent; hoverEnabled: true; onClicked: {} }
    QoDialog {
        id: dialog
        objectName: "dialog"
        anchors.centerIn: parent
        width: 400
        height: implicitHeight
        onActionTriggered: (index) => root.actionTriggered(index)
        onCloseRequested: root.closeRequested()
    }
}
