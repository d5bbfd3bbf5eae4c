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

    function show(text, tone, ms) {
        root.text = text
        root.tone = tone
        root.showMs = ms > 0 ? ms : 4000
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
        width: Math.min(root.width - 32, message.implicitWidth + 40 + (mark.visible ? 14 : 0))
        height: message.implicitHeight + 20
        radius: 10
        // Inverted against the page, so it reads on every palette; the tone marks its start.
        color: Theme.textPrimary
        Rectangle {
            id: mark
            visible: root.tone !== 0
            x: 14; anchors.verticalCenter: parent.verticalCenter
            width: 8; height: 8; radius: 4
            color: root.tone === 2 ? Theme.danger : Theme.warning
        }
        Text {
            id: message
            objectName: "messageText"
            x: mark.visible ? 34 : 20
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, root.width - 72 - (mark.visible ? 14 : 0))
            wrapMode: Text.Wrap
            text: root.text
            color: Theme.background
            font.pixelSize: 13
        }
    }
}
