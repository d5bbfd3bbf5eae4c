import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One summary tile: icon and label, then the value with its unit and an optional Copy chip.
SharePanel {
    id: root
    required property var tile
    property string copyText: ""
    signal copyClicked()
    inset: 13
    Row {
        width: parent.width
        spacing: 6
        QoIcon { name: root.tile.icon; width: 15; height: 15; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
        Text {
            width: parent.width - 21
            text: root.tile.label; color: Theme.textSecondary; font.pixelSize: 12; elide: Text.ElideRight
        }
    }
    Row {
        width: parent.width
        spacing: 5
        Text {
            id: value
            objectName: "tileValue"
            text: root.tile.value; color: Theme.textPrimary
            font.pixelSize: root.tile.size; font.weight: Font.ExtraBold
            font.family: root.tile.mono ? Theme.monoFamily : Theme.headingFamily
            elide: Text.ElideRight
            width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 5 : 0))
        }
        Text {
            objectName: "tileUnit"
            visible: root.tile.unit !== ""
            anchors.baseline: value.baseline
            text: root.tile.unit; color: Theme.textMuted; font.pixelSize: 12
        }
        Rectangle {
            id: chip
            objectName: "tileCopy"
            visible: root.tile.copy === true
            anchors.verticalCenter: value.verticalCenter
            width: chipText.implicitWidth + 14; height: 20; radius: 10; color: Theme.accent
            Text { id: chipText; anchors.centerIn: parent; text: root.copyText; color: Theme.onAccent; font.pixelSize: 11; font.weight: Font.Bold }
            MouseArea { anchors.fill: parent; onClicked: root.copyClicked() }
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: root.tile.tooltip !== undefined && hover.hovered
    ToolTip.delay: 500
    ToolTip.text: root.tile.tooltip !== undefined ? root.tile.tooltip : ""
}
