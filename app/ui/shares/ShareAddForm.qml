import QtQuick
import Torvane.Kit
import Torvane.Shares

// The add-share form: the path (typed or picked) and Share, which judges it, resolves a mounted
// SMB folder to its server path and registers it.
Rectangle {
    id: root
    required property ShareSectionController controller
    readonly property var texts: controller.texts
    color: Theme.tint(Theme.accent, 0.06); border.color: Theme.tint(Theme.accent, 0.3); border.width: 1; radius: 14
    implicitHeight: col.implicitHeight + 32
    Column {
        id: col
        x: 16; y: 16; width: parent.width - 32
        spacing: 10
        Row {
            spacing: 8
            QoIcon { name: "newfolder"; width: 18; height: 18; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
            Text { text: root.texts.shareFolder; color: Theme.textPrimary; font.family: Theme.headingFamily; font.pointSize: 14.5 * 0.75; font.weight: Font.Bold }
        }
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.formDescription; color: Theme.textSecondary; font.pointSize: 12.5 * 0.75 }
        Row {
            width: parent.width
            spacing: 8
            ShareField {
                id: field
                objectName: "addPath"
                width: parent.width - select.width - 8
                hint: root.texts.pathHint
                text: root.controller.addPath
                input.onTextEdited: root.controller.addPath = field.text
            }
            QoBtn { id: select; objectName: "addSelect"; kind: QoBtnKind.Secondary; iconName: "folder"; label: root.texts.select; anchors.verticalCenter: parent.verticalCenter; onClicked: root.controller.pick() }
        }
        Row {
            width: parent.width
            spacing: 6
            QoIcon { id: scopeIcon; name: "devices"; width: 14; height: 14; color: Theme.textMuted; y: 1 }
            Text { objectName: "addScope"; width: parent.width - scopeIcon.width - 6; wrapMode: Text.Wrap; text: root.texts.scope; color: Theme.textMuted; font.pixelSize: 12 }
        }
        Item {
            width: parent.width; height: share.implicitHeight
            QoBtn {
                id: share
                objectName: "addShare"
                anchors.right: parent.right
                iconName: "broadcast"; label: root.texts.share
                enabled: !root.controller.busy
                onClicked: root.controller.add()
            }
        }
    }
}
