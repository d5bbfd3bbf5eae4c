import QtQuick
import Torvane.Kit
import Torvane.Pelsune

// One live AI pill: the pulsing dot (or the hourglass of a background job), the label with the
// device under it, the running time, and the stop control.
Rectangle {
    id: root
    objectName: "livePill"
    property PelsuneController c: null
    property string label: ""
    property string device: ""
    property real since: 0
    property bool background: false
    property bool stoppable: true
    readonly property real now: c ? c.nowSecs : 0
    readonly property string elapsedText: c && now >= 0 ? c.elapsed(since) : ""
    height: 28
    width: row.implicitWidth + 16
    radius: 14
    color: Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.10)
    border.color: Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.45)
    Row {
        id: row
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Text {
            visible: root.background
            text: "⏳"
            font.pixelSize: 11
            anchors.verticalCenter: parent.verticalCenter
        }
        AiLivePulse {
            visible: !root.background
            size: 7
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text {
                objectName: "pillLabel"
                width: Math.min(implicitWidth, 140)
                text: root.label
                elide: Text.ElideRight
                color: Theme.amberInk
                font.pixelSize: 11; font.bold: true
            }
            Text {
                visible: root.device !== ""
                width: Math.min(implicitWidth, 140)
                text: root.device
                elide: Text.ElideRight
                color: Theme.amberInk
                opacity: 0.7
                font.pixelSize: 9
            }
        }
        Text {
            objectName: "pillElapsed"
            text: root.elapsedText
            color: Theme.amberInk
            font.family: Theme.monoFamily
            font.pixelSize: 11
            anchors.verticalCenter: parent.verticalCenter
        }
        AiStopX {
            objectName: "pillStop"
            visible: root.stoppable
            anchors.verticalCenter: parent.verticalCenter
            onTapped: if (root.c) root.c.stopRoom()
        }
    }
}
