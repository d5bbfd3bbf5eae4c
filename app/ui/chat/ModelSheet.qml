import QtQuick
import Torvane.Kit
import Torvane.Chat

// The model sheet: the header, one row per model (highest first) and "auto", each with its
// radio mark, label and note, and the footnote while the AI answers. A row's tap picks it.
BottomSheet {
    id: root
    property ChatAiControls ai
    readonly property var sheet: ai ? ai.modelSheet : ({})
    open: sheet.rows !== undefined
    onDismissed: ai.closeModelSheet()

    Text {
        objectName: "modelSheetHeader"
        x: 20
        width: root.width - 40
        text: root.sheet.header || ""
        color: Theme.textSecondary
        font.pixelSize: 13
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        bottomPadding: 8
    }

    Repeater {
        model: root.sheet.rows || []
        onItemAdded: (i, item) => item.tapped.connect(() => root.ai.pickModel(i))
        Item {
            id: row
            required property var modelData
            signal tapped()
            objectName: "modelRow"
            readonly property string entry: modelData.id
            readonly property string note: modelData.note
            readonly property bool chosen: modelData.chosen
            readonly property color ink: modelData.ink
            width: parent ? parent.width : 0
            height: 44
            Rectangle {
                objectName: "radio"
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                radius: 9
                color: Theme.transparent
                border.width: 2
                border.color: row.chosen ? Theme.accent : Theme.textMuted
                Rectangle {
                    anchors.centerIn: parent
                    visible: row.chosen
                    width: 8
                    height: 8
                    radius: 4
                    color: Theme.accent
                }
            }
            Text {
                objectName: "modelLabel"
                x: 50
                width: 78
                anchors.verticalCenter: parent.verticalCenter
                text: row.modelData.label
                color: row.ink
                font.pixelSize: Math.round(13.5)
                font.bold: row.chosen
                elide: Text.ElideRight
            }
            Text {
                objectName: "modelNote"
                x: 50 + 78 + 8
                width: row.width - x - 20
                anchors.verticalCenter: parent.verticalCenter
                text: row.note
                color: Theme.textMuted
                font.pixelSize: Math.round(11.5)
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            MouseArea {
                anchors.fill: parent
                QoHandCursor {}
                onClicked: row.tapped()
            }
        }
    }

    Text {
        objectName: "modelSheetFootnote"
        visible: text !== ""
        x: 20
        width: root.width - 40
        topPadding: 8
        text: root.sheet.footnote || ""
        color: Theme.textMuted
        font.pixelSize: 11
        wrapMode: Text.Wrap
    }
}
