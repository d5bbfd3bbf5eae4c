import QtQuick
import Torvane.Kit
import QtQuick.Templates as T

// The pill button in its four kinds (QoBtnKind), disabled when `enabled` is false. With
// `dialogAction` it takes the look of a dialog's actions: a text button, filled in `actionFill`
// with white text when it is the `highlighted` one. Space presses it while it has the focus.
T.AbstractButton {
    id: root
    property string label
    property int kind: QoBtnKind.Primary
    property string iconName: ""
    property string iconGlyph: ""
    property bool compact: false
    property bool dialogAction: false
    property bool highlighted: false
    property color actionFill: Theme.accent

    readonly property bool filled: dialogAction ? highlighted : kind === QoBtnKind.Primary || kind === QoBtnKind.Ai
    readonly property color fill: dialogAction ? actionFill
                                : !enabled ? Theme.line2
                                : kind === QoBtnKind.Ai ? Theme.brandOrange : Theme.accent
    readonly property color textColor: dialogAction ? (highlighted ? Theme.onAccent : Theme.textSecondary)
                                     : !enabled ? Theme.textMuted
                                     : kind === QoBtnKind.Primary ? Theme.onAccent
                                     : kind === QoBtnKind.Ai ? Theme.onAi
                                     : kind === QoBtnKind.Secondary ? Theme.textSecondary : Theme.danger
    readonly property real iconSize: compact ? 14 : 16
    readonly property real padH: dialogAction ? 16 : compact ? 12 : 15
    readonly property bool hasIcon: iconName !== "" || iconGlyph !== ""

    readonly property real radius: dialogAction ? 8 : height / 2

    text: label
    implicitHeight: dialogAction ? Math.ceil(metrics.height) + 20 : compact ? 26 : 32
    implicitWidth: row.implicitWidth + 2 * padH
    hoverEnabled: true

    // One baseline for every label, from the label font's own metrics: a Latin label and a
    // CJK one (another font's taller line) sit at the same height in buttons of one height.
    FontMetrics { id: metrics; font: caption.font }

    QoShadow {
        anchors.fill: parent; visible: root.filled && root.enabled && !root.dialogAction
        radius: root.radius; offsetY: 6; blur: 14
        color: Qt.rgba(root.fill.r, root.fill.g, root.fill.b, 0.2)
    }
    QoShadow {
        anchors.fill: parent; visible: root.filled && root.enabled && !root.dialogAction
        radius: root.radius; offsetY: 1; blur: 2
        color: Qt.rgba(root.fill.r, root.fill.g, root.fill.b, 0.35)
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        visible: root.filled
        color: root.fill
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        visible: root.kind === QoBtnKind.Secondary && !root.dialogAction
        color: Theme.transparent
        border.width: 1
        border.color: Theme.line2
    }
    Rectangle {
        anchors.fill: parent; radius: root.radius
        color: root.textColor
        opacity: root.pressed ? 0.14 : root.hovered && root.enabled ? 0.07 : 0
    }
    Rectangle {
        anchors.fill: parent; anchors.margins: -2
        radius: root.radius + 2
        visible: root.visualFocus
        color: Theme.transparent
        border.width: 2
        border.color: Theme.accent
    }
    Row {
        id: row
        anchors.horizontalCenter: parent.horizontalCenter
        height: parent.height
        spacing: root.hasIcon ? (root.compact ? 5 : 7) : 0
        QoIcon {
            objectName: "icon"
            visible: root.iconName !== ""
            width: visible ? root.iconSize : 0; height: root.iconSize
            name: root.iconName
            color: root.textColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: root.iconName === "" && root.iconGlyph !== ""  // a Row leaves invisible items out
            text: root.iconGlyph
            color: root.textColor
            font.pixelSize: root.iconSize
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: caption
            objectName: "caption"
            y: Math.round((root.height - metrics.height) / 2 + metrics.ascent) - baselineOffset
            text: root.label
            color: root.textColor
            font.family: Theme.headingFamily
            font.pointSize: (root.dialogAction ? 13 : root.compact ? 11.5 : 12.5) * 0.75  // logical pixels
            font.weight: root.dialogAction || root.kind === QoBtnKind.Secondary ? Font.DemiBold : Font.Bold
        }
    }
}
