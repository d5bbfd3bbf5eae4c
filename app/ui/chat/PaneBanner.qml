import QtQuick
import Torvane.Kit

// One full-width strip under the list: an icon, a bold title and a line below it on a tint,
// with the caller's buttons in `actions`.
Rectangle {
    id: root
    property string icon
    property color ink: Theme.noticeInk
    property color fill: Theme.tint(Theme.brandOrange)
    property string title
    property string detail
    property bool mono: false
    default property alias actions: actionRow.data
    property alias trailing: trailingSlot.data

    implicitHeight: column.implicitHeight + 16
    color: fill

    QoIcon {
        x: 12
        y: 10
        width: 18
        height: 18
        visible: name !== ""
        name: root.icon
        color: root.ink
    }
    Column {
        id: column
        x: 40
        y: 8
        width: root.width - x - 12 - trailingSlot.width
        spacing: 4
        Text {
            visible: text !== ""
            width: parent.width
            text: root.title
            color: root.ink
            font.pixelSize: 13
            font.bold: root.detail !== "" || root.mono
            wrapMode: Text.Wrap
        }
        Text {
            visible: text !== ""
            width: parent.width
            text: root.detail
            color: root.ink
            font.pixelSize: 12
            font.family: root.mono ? Theme.monoFamily : Theme.fontFamily
            wrapMode: Text.Wrap
        }
        Row {
            id: actionRow
            visible: children.length > 0
            spacing: 8
        }
    }
    Item {
        id: trailingSlot
        anchors.right: parent.right
        anchors.rightMargin: 6
        y: 4
        width: children.length > 0 ? children[0].width : 0
        height: children.length > 0 ? children[0].height : 0
    }
}
