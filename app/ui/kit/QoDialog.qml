import QtQuick
import Torvane.Kit
import QtQuick.Templates as T

// The dialog frame: a gradient header with the lockup, a body and a row of actions whose last
// one is highlighted in the tone's colour. The actions are buttons: a click or Space on the
// focused one emits actionTriggered with its index.
Item {
    id: root
    property string title: ""
    property int tone: QoDialogTone.Normal
    property bool dismissible: true
    property bool scrollable: false
    property real maxHeight: Infinity    // with scrollable, the body scrolls past this height
    property real maxWidth: 400
    property var actions: []             // action labels, the confirming one last
    default property alias content: body.data
    signal actionTriggered(int index)
    signal closeRequested()

    readonly property color head1: tone === QoDialogTone.Danger ? Theme.dangerHeadStart
                                 : tone === QoDialogTone.Ai ? Theme.brandOrange : Theme.accent
    readonly property color head2: tone === QoDialogTone.Danger ? Theme.dangerHeadEnd
                                 : tone === QoDialogTone.Ai ? Theme.aiHeadEnd : Theme.normalHeadEnd
    readonly property color lastColor: tone === QoDialogTone.Danger ? Theme.danger
                                     : tone === QoDialogTone.Ai ? Theme.brandOrange : Theme.accent
    readonly property bool hasActions: actions.length > 0

    implicitWidth: Math.min(maxWidth, 400)
    implicitHeight: card.implicitHeight

    QoShadow { anchors.fill: card; radius: 14; offsetY: 12; blur: 34; color: Theme.dialogShadow }
    Rectangle {
        id: card
        objectName: "card"
        width: root.width
        implicitHeight: col.implicitHeight
        radius: 14
        // On the dark palettes the canvas colour would melt into the page: the surface colour
        // and an edge set the card off.
        color: Theme.dark ? Theme.panel : Theme.background
        clip: true
        Column {
            id: col
            width: parent.width
            Rectangle {
                id: header
                objectName: "header"
                width: parent.width
                // whole pixels, so the square lower corners cover the rounded ones exactly
                height: Math.round(14 + 14 + lockup.implicitHeight)
                radius: 14
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: root.head1 }
                    GradientStop { position: 1; color: root.head2 }
                }
                // square lower corners under the rounded top
                Rectangle {
                    anchors.bottom: parent.bottom; width: parent.width; height: 14
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: root.head1 }
                        GradientStop { position: 1; color: root.head2 }
                    }
                }
                QoBrandLockup {
                    id: lockup
                    size: 14; color: Theme.onAccent
                    x: 20; anchors.verticalCenter: parent.verticalCenter
                    width: implicitWidth; height: implicitHeight
                }
                T.AbstractButton {
                    id: closeButton
                    objectName: "closeButton"
                    visible: root.dismissible
                    width: 30; height: 30
                    anchors.right: parent.right; anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    hoverEnabled: true
                    Rectangle {
                        anchors.fill: parent
                        radius: 16
                        color: Theme.onAccent
                        opacity: closeButton.pressed ? 0.24 : closeButton.hovered || closeButton.visualFocus ? 0.14 : 0
                    }
                    QoIcon { anchors.centerIn: parent; width: 18; height: 18; name: "close"; color: Theme.onAccent }
                    onClicked: root.closeRequested()
                }
            }
            Flickable {
                id: bodyScroll
                width: parent.width
                contentWidth: width
                // 18 above the body; below it 6 before the actions, or 18 when there are none
                contentHeight: bodyCol.implicitHeight + 18 + (root.hasActions ? 6 : 18)
                readonly property real room: root.maxHeight - header.height - actionsRow.implicitHeight
                height: root.scrollable ? Math.max(0, Math.min(contentHeight, room)) : contentHeight
                interactive: root.scrollable && contentHeight > height
                clip: interactive
                boundsBehavior: Flickable.StopAtBounds
                Column {
                    id: bodyCol
                    x: 20; y: 18
                    width: parent.width - 40
                    spacing: 10
                    Text {
                        visible: root.title !== ""
                        width: parent.width
                        text: root.title
                        color: Theme.textPrimary
                        font.family: Theme.headingFamily
                        font.pixelSize: 15; font.weight: Font.Bold
                        wrapMode: Text.Wrap
                    }
                    Column { id: body; objectName: "body"; width: parent.width; spacing: 6 }
                }
            }
            Item {
                id: actionsRow
                visible: root.hasActions
                width: parent.width
                implicitHeight: visible ? flow.implicitHeight + 12 + 16 : 0
                Flow {
                    id: flow
                    x: 16; y: 12
                    width: parent.width - 32
                    spacing: 8
                    LayoutMirroring.enabled: true  // right to left: the last action first, at the end
                    Repeater {
                        model: root.actions.slice().reverse()
                        delegate: QoBtn {
                            required property string modelData
                            property int actionIndex: -1
                            dialogAction: true
                            label: modelData
                        }
                        onItemAdded: (index, item) => {
                            const at = root.actions.length - 1 - index
                            item.actionIndex = at
                            item.objectName = "action" + at
                            item.highlighted = index === 0
                            item.actionFill = Qt.binding(() => root.lastColor)
                            item.clicked.connect(() => root.actionTriggered(at))
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        anchors.fill: card
        visible: Theme.dark
        radius: card.radius
        color: Theme.transparent
        border.width: 1
        border.color: Theme.cardBorder
    }
}
