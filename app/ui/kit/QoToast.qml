import QtQuick
import Torvane.Kit

// The floating snack bar: the text on the success colour, or on the danger colour for an error,
// for a few seconds.
Rectangle {
    id: root
    property string text: ""
    property bool error: false
    property int showMs: 4000
    function show(t, e) {
        root.text = t
        root.error = e
        hide.restart()
    }
    visible: text !== ""
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 600) - 48)
    height: label.implicitHeight + 20
    radius: 10
    color: error ? Theme.danger : Theme.success
    Text {
        id: label
        objectName: "toastText"
        x: 16; width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        color: Theme.onAccent
        font.pixelSize: 13; font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    SequentialAnimation {
        id: hide
        PauseAnimation { duration: root.showMs }
        PropertyAction { target: root; property: "text"; value: "" }
    }
}
