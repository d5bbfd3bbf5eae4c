import QtQuick
import Torvane.Kit

// A soft shadow of a rounded shape the size of this item, moved offsetY down.
Item {
    id: root
    property color color: Theme.dialogShadow
    property real radius: 10
    property real offsetY: 0
    property real blur: 8
    QoShadowLayers {
        x: -root.blur / 2; y: root.offsetY - root.blur / 2
        width: root.width + root.blur; height: root.height + root.blur
        color: root.color; radius: root.radius; blur: root.blur
    }
}
