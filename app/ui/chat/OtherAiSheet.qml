import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The bottom sheet that hands a selected text to web AI chats, a web search and a translator.
Popup {
    id: sheet
    property LinkifiedTextState textState: null
    // The item whose window overlay it opens in; it joins the window only when shown.
    property Item owner: null
    property var targets: []

    function show(text) {
        targets = textState.otherAiTargets(text)
        parent = owner ? owner.Overlay.overlay : null
        open()
    }
    function pick(url) {
        close()
        textState.openTarget(url)
    }

    objectName: "otherAiSheet"
    parent: null
    modal: true
    width: parent ? parent.width : 360
    // handle, gap and 40 pixels a row
    height: 12 + targets.length * 40 + topPadding + bottomPadding
    x: 0
    y: parent ? parent.height - height : 0
    padding: 8
    background: Rectangle {
        color: Theme.panel
        border.color: Theme.cardBorder
        radius: 14
    }
    contentItem: Column {
        spacing: 0
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 36
            height: 4
            radius: 2
            color: Theme.line2
        }
        Item {
            width: 1
            height: 8
        }
        Repeater {
            model: sheet.targets
            delegate: OtherAiRow {}
            onItemAdded: (index, item) => {
                item.width = Qt.binding(() => sheet.availableWidth)
                item.picked.connect(sheet.pick)
            }
        }
    }
}
