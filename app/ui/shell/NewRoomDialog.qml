import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Shell

// Asks for a new project's (or sub-room's) name and, optionally, the folder it goes under.
Rectangle {
    id: root
    objectName: "newRoomDialog"
    visible: false
    color: Theme.tint(Theme.textPrimary, 0.35)
    signal createRequested(string folder, string name)
    property alias form: form

    NewRoomForm { id: form }

    function openFor(base, parentId) {
        form.baseFolder = base
        form.parentId = parentId || ""
        form.name = ""
        form.folderOpen = false
        field.text = ""
        visible = true
        field.forceActiveFocus()
    }
    function create() {
        if (!form.canCreate)
            return
        visible = false
        root.createRequested(form.pickedFolder, form.name.trim())
    }
    MouseArea { anchors.fill: parent; onClicked: root.visible = false }
    QoDialog {
        anchors.centerIn: parent
        width: Math.min(440, root.width - 32)
        maxWidth: 440
        title: form.title
        actions: [ShellTexts.t("cancel"), ShellTexts.t("create")]
        onActionTriggered: (index) => index === 1 ? root.create() : (root.visible = false)
        onCloseRequested: root.visible = false
        Column {
            width: parent.width
            spacing: 8
            Text { text: ShellTexts.t("name"); color: Theme.textSecondary; font.pixelSize: 12; font.bold: true }
            TextField {
                id: field
                objectName: "newRoomName"
                width: parent.width
                placeholderText: ShellTexts.t("nameHint")
                onTextEdited: form.name = text
                onAccepted: root.create()
            }
            Text { objectName: "newRoomError"; visible: text !== ""; width: parent.width; wrapMode: Text.Wrap; text: form.errorText; color: Theme.danger; font.pixelSize: 12 }
            Text { objectName: "newRoomNote"; width: parent.width; wrapMode: Text.Wrap; text: form.note; color: Theme.textSecondary; font.pixelSize: 12 }
            Text { objectName: "newRoomPreview"; visible: text !== ""; width: parent.width; wrapMode: Text.WrapAnywhere; text: form.preview; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pixelSize: 12 }
            Text { visible: text !== ""; width: parent.width; wrapMode: Text.Wrap; text: form.sanitizedNote; color: Theme.textMuted; font.pointSize: 11.5 * 0.75 }
            AbstractButton {
                objectName: "newRoomFolderToggle"
                visible: form.folderToggle
                width: parent.width; height: 28
                onClicked: form.folderOpen = !form.folderOpen
                Row {
                    anchors.fill: parent
                    spacing: 6
                    QoIcon { width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter; name: form.folderOpen ? "chevron_left" : "chevron_right"; color: Theme.accent }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: ShellTexts.t("chooseFolder"); color: Theme.accent; font.pointSize: 12.5 * 0.75; font.weight: Font.DemiBold }
                }
            }
            Column {
                visible: form.folderToggle && form.folderOpen
                width: parent.width
                spacing: 6
                Text { width: parent.width; wrapMode: Text.Wrap; text: ShellTexts.t("chooseFolderNote"); color: Theme.textMuted; font.pointSize: 11.5 * 0.75 }
                QoBtn { objectName: "newRoomPick"; compact: true; kind: QoBtnKind.Secondary; label: ShellTexts.t("pickFolder"); onClicked: form.pickFolder() }
                Text { visible: form.pickedFolder !== ""; width: parent.width; elide: Text.ElideMiddle; text: form.pickedFolder; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pointSize: 11.5 * 0.75 }
            }
        }
    }
}
