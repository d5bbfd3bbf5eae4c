import QtQuick
import Torvane.Kit
import Torvane.Chat

// Under a message with a web address: the linked page's picture, title and host, once known.
Rectangle {
    id: root
    required property string url
    readonly property bool ready: preview.ready

    visible: preview.ready
    width: Math.min(330, parent ? parent.width : 330)
    implicitHeight: visible ? Math.max(row.implicitHeight, 0) + 16 : 0
    height: implicitHeight
    color: Theme.panelAlt
    border.color: Theme.cardBorder
    radius: 10
    clip: true

    LinkPreview {
        id: preview
        url: root.url
    }

    Row {
        id: row
        x: 8
        y: 8
        spacing: 10
        Image {
            id: picture
            objectName: "picture"
            visible: preview.picture !== "" && status === Image.Ready
            source: preview.picture
            width: visible ? 56 : 0
            height: 56
            fillMode: Image.PreserveAspectCrop
        }
        Column {
            width: root.width - 16 - (picture.visible ? picture.width + row.spacing : 0)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "title"
                width: parent.width
                text: preview.title
                color: Theme.textPrimary
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Text {
                objectName: "host"
                width: parent.width
                text: preview.host
                color: Theme.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: 11
                elide: Text.ElideRight
            }
        }
    }
    TapHandler {
        onTapped: preview.open()
    }
}
