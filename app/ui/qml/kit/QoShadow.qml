import QtQuick
// A soft shadow without shader effects: a few widening translucent copies of the shape.
Item {
    id: root
    property color color: "#380A0814"
    property real radius: 10
    property real offsetY: 0
    property real blur: 8
    readonly property int steps: 5
    Repeater {
        model: root.steps
        Rectangle {
            readonly property real grow: root.blur / 2 * (index + 1) / root.steps
            x: -grow; y: root.offsetY - grow
            width: root.width + 2 * grow; height: root.height + 2 * grow
            radius: root.radius + grow
            color: Qt.rgba(root.color.r, root.color.g, root.color.b, root.color.a / (2 * root.steps))
        }
    }
}
