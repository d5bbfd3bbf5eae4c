import QtQuick
import Torvane.Core
import Torvane.Kit

// The app-wide message bar: the shell's latest message at the bottom of the window for a few
// seconds, in its tone (normal, warning, failure).
Item {
    id: root
    property string text: ""
    // AppShell.MessageTone: 0 normal, 1 warning, 2 failure
    property int tone: 0
    property int showMs: 4000
    height: bar.height + 24

    function show(text, tone) {
        root.text = text
        root.tone = tone
        hideLater.restart()
    }

    Component.onCompleted: AppShell.messageRequested.connect(root.show)
    Component.onDestruction: AppShell.messageRequested.disconnect(root.show)
    SequentialAnimation {
        id: hideLater
        PauseAnimation { duration: root.showMs }
        PropertyAction { target: root; property: "text"; value: "" }
    }

    Rectangle {
        id: bar
        objectName: "messageBar"
        visible: root.text !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        y: 12
        width: Math.min(root.width - 32, message.implicitWidth + 40)
        height: message.implicitHeight + 20
        radius: 10
        color: root.tone === 2 ? Theme.danger
             : root.tone === 1 ? Theme.warning : Theme.floatBg
        Text {
            id: message
            objectName: "messageText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, root.width - 72)
            wrapMode: Text.Wrap
            text: root.text
            color: Theme.onAccent
            font.pixelSize: 13
        }
    }
}
