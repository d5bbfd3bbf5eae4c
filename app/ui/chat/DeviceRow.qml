import QtQuick
import Torvane.Kit

// One device of a remote tab: a radio with the presence dot, the name, the default and shared
// chips, and the overlay address with the offline mark.
Item {
    id: root
    required property var vid
    required property string name
    required property bool online
    required property string address
    required property bool isDefault
    required property bool shared
    required property bool selected
    property var texts: ({})
    signal picked()
    objectName: "device_" + vid
    implicitHeight: 46
    QoRadio {
        id: radio
        anchors.verticalCenter: parent.verticalCenter
        checked: root.selected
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
                color: root.online ? Theme.success : Theme.textMuted
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.name
                color: Theme.textPrimary
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            Chip {
                visible: root.isDefault
                text: root.texts.defaultChip || ""
                fill: Theme.blend(Theme.panel, Theme.success, 0.14)
                ink: Theme.successInk
            }
            Chip {
                visible: root.shared
                text: root.texts.sharedChip || ""
                fill: Theme.blend(Theme.panel, Theme.accent, 0.14)
                ink: Theme.accentInk
            }
        }
        Text {
            text: root.address + (root.online ? "" : (root.texts.offline || ""))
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
