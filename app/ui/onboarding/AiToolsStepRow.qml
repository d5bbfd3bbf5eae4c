import QtQuick
import QtQuick.Shapes
import QtQuick.Templates as T
import Torvane.Kit
import Torvane.Onboarding

// One step of the set-up: its mark, label and note, its state word and, for an installed engine
// once the run is over, a sign-in button.
Item {
    id: row
    required property string stepId
    required property string label
    required property string note
    required property int stepState   // pending, running, done, failed, skipped
    required property string stateWord
    required property bool canSignIn
    readonly property int state_: stepState
    readonly property color wordColor: state_ === 1 ? Theme.accentInk : state_ === 2 ? Theme.successInk
                                     : state_ === 3 ? Theme.dangerInk : Theme.textMuted
    objectName: "aiToolsStep_" + stepId
    implicitHeight: box.height + 6

    Rectangle {
        id: box
        width: parent.width
        height: Math.max(texts.implicitHeight, signIn.visible ? signIn.height : 0) + 18
        radius: 8
        color: Theme.transparent
        border.width: 1
        border.color: Theme.cardBorder

        Item {
            id: mark
            x: 12
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            QoIcon {
                visible: row.state_ !== 1
                anchors.centerIn: parent
                width: 18; height: 18
                name: row.state_ === 2 ? "check_circle" : row.state_ === 3 ? "cancel" : "circle"
                color: row.state_ === 2 ? Theme.success : row.state_ === 3 ? Theme.danger : Theme.textMuted
            }
            Shape {
                objectName: "aiToolsSpinner"
                visible: row.state_ === 1
                anchors.centerIn: parent
                width: 16; height: 16
                ShapePath {
                    strokeColor: Theme.accent
                    strokeWidth: 2
                    fillColor: Theme.transparent
                    capStyle: ShapePath.RoundCap
                    PathAngleArc { centerX: 8; centerY: 8; radiusX: 7; radiusY: 7; startAngle: 0; sweepAngle: 270 }
                }
                RotationAnimator on rotation {
                    running: row.state_ === 1 && row.visible
                    from: 0; to: 360; duration: 900; loops: Animation.Infinite
                }
            }
        }
        Column {
            id: texts
            anchors.left: mark.right; anchors.leftMargin: 10
            anchors.right: word.left; anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: row.label
                color: Theme.textPrimary
                font.pixelSize: 13; font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Text {
                objectName: "aiToolsNote"
                visible: text !== ""
                width: parent.width
                text: row.note
                color: Theme.textSecondary
                font.pointSize: 11.5 * 0.75
                wrapMode: Text.Wrap
            }
        }
        Text {
            id: word
            objectName: "aiToolsWord"
            anchors.right: signIn.visible ? signIn.left : parent.right
            anchors.rightMargin: signIn.visible ? 8 : 12
            anchors.verticalCenter: parent.verticalCenter
            text: row.stateWord
            color: row.wordColor
            font.pointSize: 11.5 * 0.75; font.weight: Font.DemiBold
        }
        T.AbstractButton {
            id: signIn
            objectName: "aiToolsSignIn_" + row.stepId
            visible: row.canSignIn
            anchors.right: parent.right; anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: signInMetrics.width + 24
            implicitHeight: signInMetrics.height + 12
            hoverEnabled: true
            background: Rectangle {
                radius: 6
                color: signIn.hovered ? Theme.panelAlt : Theme.transparent
                border.width: 1
                border.color: Theme.accent
            }
            TextMetrics {
                id: signInMetrics
                text: AiToolsOverlay.signInLabel
                font.pixelSize: 12; font.weight: Font.DemiBold
            }
            contentItem: Text {
                text: AiToolsOverlay.signInLabel
                color: Theme.accentInk
                font.pixelSize: 12; font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: AiToolsOverlay.signIn(row.stepId)
        }
    }
}
