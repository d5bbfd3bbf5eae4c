import QtQuick
import Torvane.Kit

// The mention picker above the composer's input row: people, then bots, then the dimmed "@ai"
// row that cannot be chosen.
Rectangle {
    id: root
    property var items: []
    property int selected: 0
    property var texts: ({})
    property real fontScale: 1
    signal picked(int position)

    readonly property var people: items.filter(x => !x.bot)
    readonly property var bots: items.filter(x => x.bot)

    radius: 10
    color: Theme.panel
    border.color: Theme.line2
    height: column.implicitHeight + 12

    component Header: Text {
        property real fontScale: 1
        leftPadding: 10
        font.family: Theme.headingFamily
        font.pixelSize: Math.round(10.5 * fontScale)
        color: Theme.textSecondary
    }

    component Entry: Rectangle {
        id: entry
        required property var modelData
        property bool current: false
        property real fontScale: 1
        signal tapped(int position)
        height: 30
        radius: 6
        color: current ? Theme.tint(Theme.accent, 0.16) : "transparent"
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 10
            spacing: 8
            Rectangle {
                width: 20
                height: 20
                radius: 10
                color: entry.modelData.bot ? Theme.brandOrange : Theme.line2
                Text {
                    anchors.centerIn: parent
                    text: entry.modelData.initial
                    color: entry.modelData.bot ? Theme.onAi : Theme.textSecondary
                    font.bold: true
                    font.pixelSize: 11
                    font.family: Theme.headingFamily
                }
            }
            Text {
                text: entry.modelData.label
                width: entry.width - 60 - tag.implicitWidth
                elide: Text.ElideRight
                color: Theme.textPrimary
                font.pixelSize: 13.5 * entry.fontScale
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: tag
                text: entry.modelData.tagText
                color: Theme.textSecondary
                font.pixelSize: 11
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: entry.tapped(entry.modelData.position)
        }
    }

    Column {
        id: column
        x: 4
        y: 6
        width: root.width - 8
        spacing: 2
        Header {
            visible: root.people.length > 0
            text: root.texts.people
            fontScale: root.fontScale
        }
        Repeater {
            model: root.people
            onItemAdded: (i, item) => {
                item.width = Qt.binding(() => column.width);
                item.fontScale = Qt.binding(() => root.fontScale);
                item.current = Qt.binding(() => item.modelData.position === root.selected);
                item.tapped.connect(p => root.picked(p));
            }
            Entry {}
        }
        Header {
            visible: root.bots.length > 0
            text: "AI"
            fontScale: root.fontScale
        }
        Repeater {
            model: root.bots
            onItemAdded: (i, item) => {
                item.width = Qt.binding(() => column.width);
                item.fontScale = Qt.binding(() => root.fontScale);
                item.current = Qt.binding(() => item.modelData.position === root.selected);
                item.tapped.connect(p => root.picked(p));
            }
            Entry {}
        }
        Item {
            objectName: "everyAiRow"
            width: column.width
            height: 28
            opacity: 0.45
            Text {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "@ai  " + root.texts.everyAi
                color: Theme.textPrimary
                font.pixelSize: 13 * root.fontScale
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: root.texts.notYet
                color: Theme.textSecondary
                font.pixelSize: 11
            }
        }
    }
}
