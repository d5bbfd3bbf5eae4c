import QtQuick
import Torvane.Kit

// A question of the chat section over a dimmed section: the title, the body (scrolling within
// 460 × 260) with an optional note, and two actions; the last one answers yes. Closing answers
// no, and so does a tap outside when `outsideCloses`.
Item {
    id: root
    property string title: ""
    property string body: ""
    property string note: ""
    property var actions: []
    property int tone: QoDialogTone.Normal
    property bool outsideCloses: true
    property bool open: false
    signal answered(bool yes)
    visible: open
    z: 45

    Rectangle {
        anchors.fill: parent
        color: Theme.modalBarrier
    }
    MouseArea {
        anchors.fill: parent
        onClicked: {
            if (root.outsideCloses)
                root.answered(false)
        }
    }
    QoDialog {
        id: dialog
        objectName: "promptDialog"
        anchors.centerIn: parent
        width: Math.min(400, root.width - 32)
        maxWidth: 400
        tone: root.tone
        title: root.title
        actions: root.actions
        onActionTriggered: index => root.answered(index === root.actions.length - 1)
        onCloseRequested: root.answered(false)
        Flickable {
            width: parent.width
            height: Math.min(260, column.implicitHeight)
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: column
                width: parent.width
                spacing: 10
                Text {
                    objectName: "promptBody"
                    width: parent.width
                    text: root.body
                    color: Theme.textSecondary
                    font.pixelSize: 13
                    lineHeight: 1.4
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "promptNote"
                    visible: root.note !== ""
                    width: parent.width
                    text: root.note
                    color: Theme.textMuted
                    font.pixelSize: Math.round(11.5)
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
