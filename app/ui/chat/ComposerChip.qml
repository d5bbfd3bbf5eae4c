import QtQuick
import Torvane.Kit

// A compact chip above the composer: an icon, a one-line label cut at 220 and a delete control.
Rectangle {
    id: root
    property string glyph: ""
    property string label: ""
    property real fontScale: 1
    signal removed

    height: 26
    width: chipRow.implicitWidth + 16
    radius: 13
    color: Theme.panelAlt
    border.color: Theme.cardBorder

    Row {
        id: chipRow
        anchors.verticalCenter: parent.verticalCenter
        x: 8
        spacing: 5
        Text {
            text: root.glyph
            font.pixelSize: 12 * root.fontScale
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "chipLabel"
            text: root.label
            width: Math.min(implicitWidth, 220)
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.textPrimary
            font.family: Theme.fontFamily
            font.pixelSize: 12 * root.fontScale
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "chipDelete"
            text: "✕"
            color: Theme.textSecondary
            font.pixelSize: 11 * root.fontScale
            anchors.verticalCenter: parent.verticalCenter
            MouseArea {
                anchors.fill: parent
                anchors.margins: -4
                onClicked: root.removed()
            }
        }
    }
}
