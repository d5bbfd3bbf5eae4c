import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One summary tile: icon and label, then the value with its unit and an optional Copy chip.
SharePanel {
    id: root
    required property string icon
    required property string label
    required property string value
    required property string unit
    required property real size
    required property bool mono
    required property bool copy
    required property string tooltip
    property string copyText: ""
    signal copyClicked()
    inset: 13
    Row {
        width: parent.width
        spacing: 6
        QoIcon { name: root.icon; width: 15; height: 15; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
        Text {
            width: parent.width - 21
            text: root.label; color: Theme.textSecondary; font.pixelSize: 12; elide: Text.ElideRight
        }
    }
    Row {
        width: parent.width
        spacing: 5
        Text {
            id: value
            objectName: "tileValue"
            text: root.value; color: Theme.textPrimary
            font.pixelSize: root.size; font.weight: Font.ExtraBold
            font.family: root.mono ? Theme.monoFamily : Theme.headingFamily
            elide: Text.ElideRight
            width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 5 : 0))
        }
        Text {
            objectName: "tileUnit"
            visible: root.unit !== ""
            anchors.baseline: value.baseline
            text: root.unit; color: Theme.textMuted; font.pixelSize: 12
        }
        Rectangle {
            id: chip
            objectName: "tileCopy"
            visible: root.copy
            anchors.verticalCenter: value.verticalCenter
            width: chipText.implicitWidth + 14; height: 20; radius: 10; color: Theme.accent
            Text { id: chipText; anchors.centerIn: parent; text: root.copyText; color: Theme.onAccent; font.pixelSize: 11; font.weight: Font.Bold }
            MouseArea { anchors.fill: parent; onClicked: root.copyClicked() }
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: root.tooltip !== "" && hover.hovered
    ToolTip.delay: 500
    ToolTip.text: root.tooltip
}
