import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// One attachment inside a bubble: the picture when a local copy decodes, else the file row
// that opens the local copy or fetches it; the viewer zooms and pans the picture.
Item {
    id: root
    property string attachment: ""
    property string threadId: ""
    property real originVid: 0
    // Shown by the pane's snack bar.
    signal snack(string text)

    implicitWidth: picture.visible ? picture.width : row.implicitWidth
    implicitHeight: picture.visible ? picture.height : row.implicitHeight
    width: implicitWidth
    height: implicitHeight

    function openViewer() {
        viewer.parent = root.Overlay.overlay
        viewer.open()
    }

    AttachmentViewState {
        id: st
        attachment: root.attachment
        threadId: root.threadId
        originVid: root.originVid
        onSnack: (text) => root.snack(text)
    }

    Image {
        id: picture
        objectName: "attachmentPicture"
        visible: st.isImage && st.pictureDecodes
        source: visible ? st.localUrl : ""
        fillMode: Image.PreserveAspectFit
        width: Math.min(280, implicitWidth || 280)
        height: Math.min(220, width * (implicitHeight / Math.max(1, implicitWidth)))
        asynchronous: false
        clip: true
        TapHandler { onTapped: root.openViewer() }
    }

    Rectangle {
        id: row
        objectName: "attachmentRow"
        visible: !picture.visible
        implicitWidth: Math.min(280, rowContent.implicitWidth + 12)
        implicitHeight: rowContent.implicitHeight + 8
        radius: 6
        color: "transparent"
        Row {
            id: rowContent
            x: 6
            y: 4
            spacing: 6
            Item {
                width: 14
                height: 14
                anchors.verticalCenter: parent.verticalCenter
                BusyIndicator {
                    objectName: "attachmentSpinner"
                    anchors.fill: parent
                    visible: st.downloading
                    running: visible
                    palette.dark: Theme.textMuted
                }
                QoIcon {
                    anchors.fill: parent
                    visible: !st.downloading
                    name: "document"
                    color: st.hasLocal ? Theme.accent : Theme.textMuted
                }
            }
            Text {
                objectName: "attachmentName"
                width: Math.min(implicitWidth, 250)
                text: st.name
                elide: Text.ElideMiddle
                font.pointSize: 12
                font.underline: st.hasLocal
                color: st.hasLocal ? Theme.accent : Theme.textSecondary
            }
        }
        TapHandler { onTapped: st.tap() }
    }

    Popup {
        id: viewer
        objectName: "attachmentViewer"
        // In the window's overlay only while shown.
        parent: null
        x: 20
        y: 20
        width: parent ? parent.width - 40 : 400
        height: parent ? parent.height - 40 : 300
        modal: true
        background: Rectangle { color: Theme.viewerBackdrop }
        Flickable {
            id: pan
            anchors.fill: parent
            contentWidth: Math.max(width, big.width * big.scale)
            contentHeight: Math.max(height, big.height * big.scale)
            clip: true
            Image {
                id: big
                source: viewer.visible ? st.localUrl : ""
                width: pan.width
                height: pan.height
                fillMode: Image.PreserveAspectFit
                transformOrigin: Item.TopLeft
            }
            PinchHandler { target: big; minimumScale: 1; maximumScale: 8 }
            WheelHandler {
                onWheel: (ev) => big.scale = Math.max(1, Math.min(8, big.scale * (ev.angleDelta.y > 0 ? 1.2 : 1 / 1.2)))
            }
        }
        Row {
            anchors.right: parent.right
            anchors.top: parent.top
            spacing: 4
            ToolButton {
                objectName: "viewerOpen"
                ToolTip.text: st.openExternallyText
                ToolTip.visible: hovered
                contentItem: QoIcon { name: "open_external"; color: Theme.onAccent; width: 18; height: 18 }
                onClicked: st.openFile()
            }
            ToolButton {
                objectName: "viewerClose"
                ToolTip.text: st.closeText
                ToolTip.visible: hovered
                contentItem: QoIcon { name: "close"; color: Theme.onAccent; width: 18; height: 18 }
                onClicked: viewer.close()
            }
        }
    }
}
