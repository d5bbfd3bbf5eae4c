import QtQuick
import Torvane.Kit

// One item of the selection menu.
Rectangle {
    id: row
    required property var modelData
    signal picked(int kind)

    objectName: "menuItem" + modelData.kind
    implicitWidth: label.implicitWidth + 24
    implicitHeight: 32
    radius: 6
    color: tap.pressed ? Theme.tint(Theme.accent, 0.18) : (hover.hovered ? Theme.tint(Theme.accent, 0.10) : Theme.transparent)

    Text {
        id: label
        objectName: "label"
        anchors.verticalCenter: parent.verticalCenter
        x: 12
        text: row.modelData.label
        color: Theme.textPrimary
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    HoverHandler {
        id: hover
    }
    TapHandler {
        id: tap
        onTapped: row.picked(row.modelData.kind)
    }
}
