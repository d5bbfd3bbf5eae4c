import QtQuick
import Torvane.Kit
import Torvane.Onboarding

// The AI tools set-up card above everything in the window: nothing while the set-up is idle or
// hidden; otherwise a barrier that a tap does not close, with the card in its middle.
Item {
    id: root
    objectName: "aiToolsOverlay"
    visible: AiToolsOverlay.shown

    Rectangle { anchors.fill: parent; color: Theme.modalBarrier }
    // Takes every press beside the card and does nothing with it.
    MouseArea { objectName: "aiToolsBarrier"; anchors.fill: parent; hoverEnabled: true }
    AiToolsSetupCard {
        anchors.centerIn: parent
        width: Math.min(440, root.width - 32)
    }
}
