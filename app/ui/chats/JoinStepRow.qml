import QtQuick
import QtQuick.Controls
import Torvane.Kit

// One stage of a join: its mark (pending, active, done, failed), label, sub-line and time.
Item {
    id: row
    required property string label
    required property int stageState
    required property string sub
    required property string time
    required property int index
    readonly property int state_: stageState
    objectName: "stage" + index
    width: parent ? parent.width : 300
    height: Math.max(labelText.implicitHeight + (subText.visible ? subText.implicitHeight + 2 : 0), 20)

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
        id: labelText
        objectName: "label"
        x: 26
        width: row.width - x - timeText.implicitWidth - 8
        text: row.label
        elide: Text.ElideRight
        color: row.state_ === 3 ? Theme.dangerInk : row.state_ === 0 ? Theme.textMuted : Theme.textPrimary
        font.bold: row.state_ === 1
        font.pixelSize: 13
    }
    Text {
        id: subText
        objectName: "sub"
        visible: text !== ""
        x: 26
        anchors.top: labelText.bottom
        anchors.topMargin: 2
        width: labelText.width
        wrapMode: Text.Wrap
        text: row.sub
        color: Theme.textMuted
        font.pointSize: 11.5 * 0.75
    }
    Text {
        id: timeText
        objectName: "time"
        anchors.right: parent.right
        text: row.time
        color: Theme.textMuted
        font.pixelSize: 12
    }
}
