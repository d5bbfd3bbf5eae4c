import QtQuick
import Torvane.Kit
import Torvane.Chat

// The attach sheet: Gallery, File, Model and Record tiles, wrapped and centred; a tile's tap
// closes the sheet and runs its action.
BottomSheet {
    id: root
    property ChatAiControls ai
    readonly property AttachTileRows tiles: ai ? ai.attachTiles : null
    open: tiles !== null && tiles.count > 0
    onDismissed: ai.closeAttachSheet()

    Item {
        width: root.width
        height: flow.implicitHeight + 8
        Flow {
            id: flow
            objectName: "attachTiles"
            readonly property real tileWidth: 72
            width: Math.min(root.width - 32, (root.tiles ? root.tiles.count : 0) * (tileWidth + spacing) - spacing)
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 20
            Repeater {
                model: root.tiles
                onItemAdded: (i, item) => item.tapped.connect(() => root.ai.attachOption(item.tileId))
                Column {
                    id: tile
                    required property string tileId
                    required property string icon
                    required property string label
                    required property bool record
                    readonly property color tone: record ? Theme.recordRed : Theme.accent
                    signal tapped()
                    objectName: "attachTile_" + tileId
                    width: 72
                    spacing: 8
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 60
                        height: 60
                        radius: 16
                        color: Theme.transparent
                        border.width: 1
                        border.color: tile.record ? Theme.recordRed : Theme.cardBorder
                        QoIcon {
                            anchors.centerIn: parent
                            width: 27
                            height: 27
                            name: tile.icon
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
                        text: tile.label
                        color: Theme.textPrimary
                        font.pixelSize: Math.round(12.5)
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
