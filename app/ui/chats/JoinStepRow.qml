import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One stage of a join: its mark (pending, active, done, failed), label, sub-line and time.
Item {
    id: row
    required property var modelData
    required property int index
    readonly property int state_: modelData.state
    objectName: "stage" + index
    width: parent ? parent.width : 300
    height: Math.max(label.implicitHeight + (sub.visible ? sub.implicitHeight + 2 : 0), 20)

    Item {
        id: mark
        width: 18; height: 18
        Rectangle {
            visible: row.state_ === 0
            anchors.centerIn: parent
            width: 12; height: 12; radius: 6
            color: Theme.transparent
            border.color: Theme.textMuted
        }
        BusyIndicator { visible: row.state_ === 1; running: visible; anchors.fill: parent; palette.dark: Theme.accentInk }
        QoIcon { visible: row.state_ === 2; anchors.fill: parent; name: "check"; color: Theme.successInk }
        QoIcon { visible: row.state_ === 3; anchors.fill: parent; name: "error"; color: Theme.dangerInk }
    }
    Text {
        id: label
        objectName: "label"
        x: 26
        width: row.width - x - time.implicitWidth - 8
        text: row.modelData.label
        elide: Text.ElideRight
        color: row.state_ === 3 ? Theme.dangerInk : row.state_ === 0 ? Theme.textMuted : Theme.textPrimary
        font.bold: row.state_ === 1
        font.pixelSize: 13
    }
    Text {
        id: sub
        objectName: "sub"
        visible: text !== ""
        x: 26
        anchors.top: label.bottom
        anchors.topMargin: 2
        width: label.width
        wrapMode: Text.Wrap
        text: row.modelData.sub
        color: Theme.textMuted
        font.pointSize: 11.5 * 0.75
    }
    Text {
        id: time
        objectName: "time"
        anchors.right: parent.right
        text: row.modelData.time
        color: Theme.textMuted
        font.pixelSize: 12
    }
}
