import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Backup
import QtQuick.Templates as T

// The browse-backups search: the field, then the rows of the last answer, or a panel saying
// why there are none.
Column {
    id: root
    required property BackupQuery query
    property int indexed: 0
    spacing: 10

    onIndexedChanged: root.query.indexed = root.indexed
    Component.onCompleted: root.query.indexed = root.indexed

    Rectangle {
        width: parent.width
        height: 38
        radius: 10
        color: Theme.panelAlt
        border.width: 1
        border.color: field.activeFocus ? Theme.accent : Theme.cardBorder
        QoIcon {
            id: icon
            x: 11; anchors.verticalCenter: parent.verticalCenter
            width: 16; height: 16
            name: "search"; color: Theme.textMuted
        }
        T.TextField {
            id: field
            objectName: "searchField"
            anchors.left: icon.right; anchors.leftMargin: 8
            anchors.right: parent.right; anchors.rightMargin: 11
            anchors.top: parent.top; anchors.bottom: parent.bottom
            verticalAlignment: TextInput.AlignVCenter
            color: Theme.textPrimary
            font.pixelSize: 13
            selectByMouse: true
            onTextEdited: root.query.onChanged(text)
            Text {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: field.text === ""
                text: BackupTexts.text(BackupTexts.SearchHint)
                color: Theme.textMuted
                font: field.font
                elide: Text.ElideRight
            }
        }
    }
    SweepRing {
        objectName: "queryLoading"
        visible: root.query.loading && !root.query.answered
        width: 22; height: 22
        anchors.horizontalCenter: parent.horizontalCenter
    }
    Repeater {
        model: root.query.model
        delegate: BackupPanel {
            id: row
            required property string name
            required property string line
            required property bool kept
            RowLayout {
                width: parent.width
                spacing: 10
                QoIcon {
                    Layout.preferredWidth: 18; Layout.preferredHeight: 18
                    name: row.kept ? "document" : "delete"
                    color: row.kept ? Theme.textSecondary : Theme.textMuted
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        width: parent.width
                        text: row.name
                        color: Theme.textPrimary
                        font.pixelSize: 13; font.weight: Font.Bold
                        elide: Text.ElideRight
                    }
                    Text {
                        width: parent.width
                        text: row.line
                        color: Theme.textMuted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                }
                BackupBadge {
                    objectName: "rowBadge"
                    text: row.kept ? BackupTexts.text(BackupTexts.Kept) : BackupTexts.text(BackupTexts.OriginalGone)
                    ink: row.kept ? Theme.accent : Theme.textMuted
                    fill: row.kept ? Theme.chatBg : Theme.panelAlt
                }
            }
        }
        onItemAdded: (index, item) => item.width = Qt.binding(() => root.width)
    }
    Text {
        visible: root.query.count > 0
        width: parent.width
        text: BackupTexts.text(BackupTexts.DeletedNote)
        color: Theme.textMuted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    BackupPanel {
        objectName: "queryEmpty"
        visible: root.query.answered && root.query.count === 0
        width: parent.width
        Text {
            objectName: "queryEmptyText"
            width: parent.width
            text: root.query.error !== "" ? root.query.error
                : root.indexed === 0 ? BackupTexts.text(BackupTexts.NothingBackedUp)
                : BackupTexts.text(BackupTexts.NoMatch)
            color: root.query.error !== "" ? Theme.danger : Theme.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
