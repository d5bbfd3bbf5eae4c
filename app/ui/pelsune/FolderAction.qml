import QtQuick
import Torvane.Kit

// A text action of the header strips: the label in bold accent, an icon before it when given;
// nothing at all for an empty label.
Item {
    id: root
    property string label: ""
    property string iconName: ""
    signal activated()
    visible: label !== ""
    implicitWidth: visible ? row.implicitWidth : 0
    implicitHeight: row.implicitHeight
    width: implicitWidth; height: implicitHeight
    Row {
        id: row
        spacing: 4
        QoIcon {
            visible: root.iconName !== ""
            width: 14; height: 14
            name: root.iconName !== "" ? root.iconName : "folder"
            color: Theme.accent
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.label
            color: Theme.accent
            font.family: Theme.headingFamily
            font.pixelSize: 12; font.bold: true
        }
    }
    MouseArea {
        anchors.fill: parent
        anchors.margins: -4
        onClicked: root.activated()
        QoHandCursor {}
    }
}
