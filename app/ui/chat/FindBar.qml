import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// Find in the thread: the field (Escape closes, Enter steps to the older hit, Shift+Enter to
// the newer), the count, previous, next and close.
Rectangle {
    id: root
    required property ChatSectionController section
    required property var texts
    property real fontScale: 1
    readonly property alias field: field
    readonly property alias count: count
    readonly property int hits: section.findHits.length

    implicitHeight: 40
    color: Theme.tint(Theme.brandOrange)

    Row {
        x: 10
        height: parent.height
        spacing: 4
        QoIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            name: "search"
            color: Theme.textSecondary
        }
        TextField {
            id: field
            objectName: "findField"
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - 34 - count.width - 3 * 34 - 24
            placeholderText: root.texts.findHint
            font.pixelSize: 14 * root.fontScale
            background: null
            color: Theme.textPrimary
            placeholderTextColor: Theme.textMuted
            onTextEdited: root.section.findTextChanged()
            Keys.onEscapePressed: root.section.closeFind()
            Keys.onReturnPressed: event => root.enterPressed(event)
            Keys.onEnterPressed: event => root.enterPressed(event)
        }
        Text {
            id: count
            objectName: "findCount"
            anchors.verticalCenter: parent.verticalCenter
            text: root.section.findTerms.length === 0 ? "" : root.hits > 0
                  ? (root.section.findIndex + 1) + "/" + root.hits : root.texts.findNone
            color: root.hits > 0 ? Theme.textSecondary : Theme.danger
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        ModeBarButton {
            objectName: "findPrevious"
            icon: "arrowup"
            tip: root.texts.previous
            active: root.hits > 0
            onClicked: root.section.findStep(-1)
        }
        ModeBarButton {
            objectName: "findNext"
            icon: "arrowdown"
            tip: root.texts.next
            active: root.hits > 0
            onClicked: root.section.findStep(1)
        }
        ModeBarButton {
            objectName: "findClose"
            icon: "close"
            tip: root.texts.close
            onClicked: root.section.closeFind()
        }
    }

    function enterPressed(event) {
        event.accepted = true
        // Shift (0x02000000, a name qmllint 6.4 lacks) steps forward in time.
        if (event.modifiers & 0x02000000) {
            root.section.findStep(1)
        } else {
            root.section.findStep(-1)
            field.forceActiveFocus()
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.cardBorder
    }
}
