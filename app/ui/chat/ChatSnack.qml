import QtQuick
import Torvane.Kit

// The pane's floating snack bar: the text on the success colour, or on the danger colour for a
// failure, for the given time.
Rectangle {
    id: root
    property string text: ""
    property bool error: false
    property int showMs: 4000
    function show(t, e, ms) {
        root.text = t
        root.error = e
        root.showMs = ms > 0 ? ms : 4000
        hide.restart()
    }
    visible: text !== ""
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 600) - 48)
    height: label.implicitHeight + 20
    radius: 10
    color: error ? Theme.danger : Theme.success
    Text {
        id: label
        objectName: "snackText"
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        color: Theme.onAccent
        font.pixelSize: 13
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    SequentialAnimation {
        id: hide
        PauseAnimation {
            duration: root.showMs
        }
        PropertyAction {
            target: root
            property: "text"
            value: ""
        }
    }
}
