import QtQuick
import Torvane.Kit
import QtQuick.Templates as T

// A radio choice drawn from the active palette: a ring in the muted ink, the accent ring and dot
// when chosen, and its label in the control's window-text colour.
T.RadioButton {
    id: root
    // The label's own left padding makes room for the ring.
    implicitWidth: Math.max(implicitIndicatorWidth, implicitContentWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitIndicatorHeight, implicitContentHeight) + topPadding + bottomPadding
    padding: 6
    spacing: 8
    indicator: Rectangle {
        x: root.leftPadding
        y: (root.height - height) / 2
        width: 18; height: 18; radius: 9
        color: "transparent"
        border.width: root.visualFocus ? 2 : 1.5
        border.color: root.checked || root.visualFocus ? Theme.accent : Theme.textMuted
        opacity: root.enabled ? 1 : 0.5
        Rectangle {
            anchors.centerIn: parent
            width: 8; height: 8; radius: 4
            visible: root.checked
            color: Theme.accent
        }
    }
    contentItem: Text {
        leftPadding: root.text !== "" ? root.indicator.width + root.spacing : 0
        text: root.text
        font: root.font
        color: root.palette.windowText
        opacity: root.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
