import QtQuick
import QtQuick.Layouts
import Torvane.KitNative

// The dialog frame: a gradient header with the lockup, a body and a row of actions whose last
// one is highlighted in the tone's colour.
Item {
    id: root
    property string title: ""
    property string tone: "normal"       // normal, danger, ai
    property bool dismissible: true
    property bool scrollable: false
    property real maxHeight: Infinity    // with scrollable, the body scrolls past this height
    property real maxWidth: 400
    property var actions: []             // action labels, the confirming one last
    default property alias content: body.data
    signal actionTriggered(int index)
    signal closeRequested()

    readonly property color head1: tone === "danger" ? "#FFE5534B" : tone === "ai" ? "#FFFF9801" : Theme.accent
    readonly property color head2: tone === "danger" ? "#FFC43C35" : tone === "ai" ? "#FFE07C00" : "#FF6B3FD1"
    readonly property color lastColor: tone === "danger" ? Theme.danger : tone === "ai" ? "#FFFF9801" : Theme.accent

    implicitWidth: Math.min(maxWidth, 400)
    implicitHeight: card.implicitHeight

    QoShadow { anchors.fill: card; radius: 14; offsetY: 12; blur: 34; color: "#380A0814" }
    Rectangle {
        id: card
        width: root.width
        implicitHeight: col.implicitHeight
        radius: 14
        color: Theme.background
        clip: true
        Column {
            id: col
            width: parent.width
            Rectangle {
                id: header
                width: parent.width
                height: 14 + 14 + lockup.implicitHeight
                radius: 14
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: root.head1 }
                    GradientStop { position: 1; color: root.head2 }
                }
                // square lower corners under the rounded top
                Rectangle {
                    id: fix
                    anchors.bottom: parent.bottom; width: parent.width; height: 14
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: root.head1 }
                        GradientStop { position: 1; color: root.head2 }
                    }
                }
                QoBrandLockup {
                    id: lockup
                    size: 14; color: "white"
                    x: 20; anchors.verticalCenter: parent.verticalCenter
                    width: implicitWidth; height: implicitHeight
                }
                Item {
                    visible: root.dismissible
                    width: 30; height: 30
                    anchors.right: parent.right; anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    QoIcon { anchors.centerIn: parent; width: 18; height: 18; name: "close"; color: "white" }
                    MouseArea { anchors.fill: parent; onClicked: root.closeRequested() }
                }
            }
            Flickable {
                id: bodyScroll
                width: parent.width
                contentWidth: width
                contentHeight: bodyCol.implicitHeight + 18 + 6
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
                    Column { id: body; width: parent.width; spacing: 6 }
                }
            }
            Item {
                id: actionsRow
                visible: root.actions.length > 0
                width: parent.width
                implicitHeight: visible ? flow.implicitHeight + 12 + 16 : 0
                Flow {
                    id: flow
                    x: 16; y: 12
                    width: parent.width - 32
                    spacing: 8
                    layoutDirection: Qt.RightToLeft
                    Repeater {
                        model: root.actions.length
                        // laid out right to left: the last action first
                        delegate: Rectangle {
                            readonly property int actionIndex: root.actions.length - 1 - index
                            readonly property bool highlighted: actionIndex === root.actions.length - 1
                            width: t.implicitWidth + 32; height: t.implicitHeight + 20
                            radius: 8
                            color: highlighted ? root.lastColor : "transparent"
                            Text {
                                id: t
                                anchors.centerIn: parent
                                text: root.actions[parent.actionIndex]
                                color: parent.highlighted ? "white" : Theme.textSecondary
                                font.pixelSize: 13; font.weight: Font.DemiBold
                            }
                            MouseArea { anchors.fill: parent; onClicked: root.actionTriggered(parent.actionIndex) }
                        }
                    }
                }
            }
        }
    }
}
