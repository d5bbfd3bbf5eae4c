import QtQuick
import QtQuick.Controls
import Torvane.KitNative

// The pill button: primary, secondary, danger or ai; disabled when `enabled` is false.
AbstractButton {
    id: root
    property string label
    property string kind: "primary"
    property string iconName: ""
    property string iconGlyph: ""
    property bool compact: false

    readonly property bool filled: kind === "primary" || kind === "ai"
    readonly property real iconSize: compact ? 14 : 16
    readonly property color background_: !filled ? "transparent"
                                       : !enabled ? Theme.line2
                                       : kind === "ai" ? "#FFFF9801" : Theme.accent
    readonly property color textColor: !enabled ? Theme.textMuted
                                     : kind === "primary" ? "#FFFFFFFF"
                                     : kind === "ai" ? "#FF241703"
                                     : kind === "secondary" ? Theme.textSecondary : Theme.danger

    implicitHeight: compact ? 26 : 32
    implicitWidth: row.implicitWidth + 2 * (compact ? 12 : 15)
    hoverEnabled: true

    background: Item {
        QoShadow {
            anchors.fill: bg; visible: root.filled && root.enabled
            radius: bg.radius; offsetY: 6; blur: 14
            color: Qt.rgba(root.background_.r, root.background_.g, root.background_.b, 0.2)
        }
        QoShadow {
            anchors.fill: bg; visible: root.filled && root.enabled
            radius: bg.radius; offsetY: 1; blur: 2
            color: Qt.rgba(root.background_.r, root.background_.g, root.background_.b, 0.35)
        }
        Rectangle {
            id: bg
            anchors.fill: parent
            radius: height / 2
            color: root.background_
            border.width: root.kind === "secondary" ? 1 : 0
            border.color: Theme.line2
        }
        Rectangle {
            anchors.fill: parent; radius: height / 2
            color: root.textColor
            opacity: root.pressed ? 0.14 : root.hovered && root.enabled ? 0.07 : 0
        }
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        Row {
            id: row
            anchors.centerIn: parent
            spacing: (root.iconName !== "" || root.iconGlyph !== "") ? (root.compact ? 5 : 7) : 0
            QoIcon {
                visible: root.iconName !== ""
                width: visible ? root.iconSize : 0; height: root.iconSize
                name: root.iconName
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: root.iconName === "" && root.iconGlyph !== ""
                text: root.iconGlyph
                color: root.textColor
                font.pixelSize: root.iconSize
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: root.label
                color: root.textColor
                font.family: Theme.headingFamily
                font.pointSize: (root.compact ? 11.5 : 12.5) * 0.75  // logical pixels
                font.weight: root.kind === "secondary" ? Font.DemiBold : Font.Bold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
