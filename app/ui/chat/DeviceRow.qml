import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One device of a remote tab: a radio with the presence dot, the name, the default and shared
// chips, and the overlay address with the offline mark.
Item {
    id: root
    property var device: ({})
    property var texts: ({})
    readonly property var vid: device.vid
    signal picked()
    objectName: "device_" + device.vid
    implicitHeight: 46
    RadioButton {
        id: radio
        anchors.verticalCenter: parent.verticalCenter
        checked: root.device.selected === true
        onClicked: root.picked()
    }
    Column {
        anchors.left: radio.right
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Row {
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: root.device.online ? Theme.success : Theme.textMuted
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.device.name || ""
                color: Theme.textPrimary
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            Chip {
                visible: root.device.isDefault === true
                text: root.texts.defaultChip || ""
                fill: Theme.blend(Theme.panel, Theme.success, 0.14)
                ink: Theme.successInk
            }
            Chip {
                visible: root.device.shared === true
                text: root.texts.sharedChip || ""
                fill: Theme.blend(Theme.panel, Theme.accent, 0.14)
                ink: Theme.accentInk
            }
        }
        Text {
            text: (root.device.address || "") + (root.device.online ? "" : (root.texts.offline || ""))
            color: Theme.textMuted
            font.pixelSize: 12
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.picked()
    }

    component Chip: Rectangle {
        property alias text: label.text
        property color ink
        property color fill
        anchors.verticalCenter: parent.verticalCenter
        width: label.implicitWidth + 12
        height: 18
        radius: 9
        color: fill
        Text {
            id: label
            anchors.centerIn: parent
            color: parent.ink
            font.family: Theme.headingFamily
            font.pixelSize: 10
            font.bold: true
        }
    }
}
