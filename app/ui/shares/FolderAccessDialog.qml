import QtQuick
import Torvane.Kit
import Torvane.Shares

// Which of the people this device is shared with may open one folder: the box is the pending
// choice, the subtitle the saved one.
QoDialog {
    id: root
    required property ShareSectionController controller
    readonly property var texts: controller.texts
    title: controller.accessTitle
    maxWidth: 400
    actions: [texts.cancel, texts.apply]
    onActionTriggered: index => index === 1 ? root.controller.applyAccess() : root.controller.cancelAccess()
    onCloseRequested: root.controller.cancelAccess()
    Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.accessExplain; color: Theme.textSecondary; font.pixelSize: 12 }
    Rectangle {
        objectName: "accessEmpty"
        visible: root.controller.accessRows.count === 0
        width: parent.width; height: visible ? note.implicitHeight + 24 : 0; radius: 10; color: Theme.background
        Text { id: note; x: 12; y: 12; width: parent.width - 24; wrapMode: Text.Wrap; text: root.controller.accessEmptyNote; color: Theme.textSecondary; font.pixelSize: 12 }
    }
    Flickable {
        visible: root.controller.accessRows.count > 0
        width: parent.width; height: Math.min(260, rows.implicitHeight); contentHeight: rows.implicitHeight
        clip: true; boundsBehavior: Flickable.StopAtBounds
        Column {
            id: rows
            width: parent.width
            Repeater {
                model: root.controller.accessRows
                delegate: Item {
                    id: row
                    required property var account
                    required property string title
                    required property bool checked
                    required property string subtitle
                    signal toggled()
                    objectName: "accessRow_" + account
                    width: parent ? parent.width : 0; height: 44
                    Rectangle {
                        id: box
                        x: 4; anchors.verticalCenter: parent.verticalCenter
                        width: 18; height: 18; radius: 4
                        color: row.checked ? Theme.accent : Theme.transparent
                        border.width: row.checked ? 0 : 1.5; border.color: Theme.textMuted
                        Text { anchors.centerIn: parent; visible: row.checked; text: "✓"; color: Theme.onAccent; font.pixelSize: 13; font.weight: Font.Bold }
                    }
                    Column {
                        x: 34; anchors.verticalCenter: parent.verticalCenter; width: parent.width - 34
                        Text { width: parent.width; text: row.title; color: Theme.textPrimary; font.pixelSize: 13; elide: Text.ElideRight }
                        Text { text: row.subtitle; color: Theme.textMuted; font.pixelSize: 11 }
                    }
                    MouseArea { anchors.fill: parent; onClicked: row.toggled() }
                }
                onItemAdded: (index, item) => item.toggled.connect(() => root.controller.toggleAccess(item.account))
            }
        }
    }
    Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.accessFooter; color: Theme.textMuted; font.pointSize: 11.5 * 0.75 }
}
