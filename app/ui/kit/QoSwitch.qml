import QtQuick
import Torvane.Kit
import QtQuick.Templates as T

// The accent-coloured on/off switch, drawn from the active palette.
T.Switch {
    id: root
    implicitWidth: 36; implicitHeight: 20
    padding: 0
    indicator: Rectangle {
        width: root.width; height: root.height; radius: height / 2
        color: root.checked ? Theme.accent : Theme.line2
        opacity: root.enabled ? 1 : 0.5
        Rectangle {
            width: parent.height - 4; height: width; radius: width / 2
            y: 2; x: root.checked ? parent.width - width - 2 : 2
            color: Theme.onAccent
        }
    }
}
