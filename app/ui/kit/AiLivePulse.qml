import QtQuick
import Torvane.Kit

// The pulsing dot of the AI live chip: a circle of `size` in `color` whose opacity runs from
// 0.25 to 1.0 in 1100 ms and back, without end, while the dot exists.
Rectangle {
    id: root
    property real size: 7
    // The running pulse, for its hosts' tests.
    readonly property alias pulse: pulse

    color: Theme.brandOrange
    width: size
    height: size
    radius: size / 2

    SequentialAnimation on opacity {
        id: pulse
        loops: Animation.Infinite
        running: true
        NumberAnimation { from: 0.25; to: 1.0; duration: 1100 }
        NumberAnimation { from: 1.0; to: 0.25; duration: 1100 }
    }
}
