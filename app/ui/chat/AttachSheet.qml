import QtQuick
import Torvane.Kit
import Torvane.Chat

// The attach sheet: Gallery, File, Model and Record tiles, wrapped and centred; a tile's tap
// closes the sheet and runs its action.
BottomSheet {
    id: root
    property ChatAiControls ai
    readonly property var tiles: ai ? ai.attachTiles : []
    open: tiles.length > 0
    onDismissed: ai.closeAttachSheet()

    Item {
        width: root.width
        height: flow.implicitHeight + 8
        Flow {
            id: flow
            objectName: "attachTiles"
            readonly property real tileWidth: 72
            width: Math.min(root.width - 32, root.tiles.length * (tileWidth + spacing) - spacing)
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 20
            Repeater {
                model: root.tiles
                onItemAdded: (i, item) => item.tapped.connect(() => root.ai.attachOption(item.tileId))
                Column {
                    id: tile
                    required property var modelData
                    readonly property string tileId: modelData.id
                    readonly property color tone: modelData.record ? Theme.recordRed : Theme.accent
                    signal tapped()
                    objectName: "attachTile_" + modelData.id
                    width: 72
                    spacing: 8
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 60
                        height: 60
                        radius: 16
                        color: Theme.transparent
                        border.width: 1
                        border.color: tile.modelData.record ? Theme.recordRed : Theme.cardBorder
                        QoIcon {
                            anchors.centerIn: parent
                            width: 27
                            height: 27
                            name: tile.modelData.icon
                            color: tile.tone
                        }
                        MouseArea {
                            anchors.fill: parent
                            QoHandCursor {}
                            onClicked: tile.tapped()
                        }
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: tile.modelData.label
                        color: Theme.textPrimary
                        font.pixelSize: Math.round(12.5)
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
