import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// The bar that takes the text field's place while a meeting is recorded: status mark, recorded
// time, level meter, pause or resume, discard and done.
Rectangle {
    id: root
    required property ChatSectionVoice voice
    readonly property var texts: voice.texts
    implicitHeight: 52
    radius: 10
    color: Theme.dark ? Theme.panelAlt : Theme.background
    border.width: 1
    border.color: Theme.recordRed

    // One round button of the bar.
    component RecBtn: Item {
        id: btn
        property string icon
        property string tip
        property bool filled: false
        property real gap: 10
        signal tapped()
        width: 36 + gap
        height: 36
        Rectangle {
            x: btn.gap
            width: 36
            height: 36
            radius: 18
            color: btn.filled ? Theme.recordRed : (Theme.dark ? Theme.panelAlt : Theme.background)
            border.width: 1
            border.color: btn.filled ? Theme.recordRed : Theme.cardBorder
            QoIcon {
                anchors.centerIn: parent
                width: 19
                height: 19
                name: btn.icon
                color: btn.filled ? Theme.onAccent : Theme.textSecondary
            }
            MouseArea {
                id: btnArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: btn.tapped()
            }
            ToolTip.visible: btnArea.containsMouse
            ToolTip.text: btn.tip
        }
    }

    Row {
        id: lead
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        QoIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            name: root.voice.paused ? "pause_circle" : "record_dot"
            color: Theme.recordRed
        }
        Text {
            objectName: "recordingClock"
            anchors.verticalCenter: parent.verticalCenter
            text: root.voice.clock
            color: Theme.recordRed
            font.pixelSize: 14
            font.weight: Font.DemiBold
            font.family: Theme.fontFamily  // its digits are of equal width
        }
    }

    // The level meter: twelve bars, as high as the recorder's level makes them.
    Item {
        id: meterBox
        anchors.left: lead.right
        anchors.leftMargin: 10
        anchors.right: buttons.left
        anchors.verticalCenter: parent.verticalCenter
        height: 18
        Row {
            objectName: "recordingMeter"
            anchors.centerIn: parent
            Repeater {
                model: root.voice.meter
                Item {
                    id: slot
                    required property real bar
                    width: 6
                    height: 18
                    Rectangle {
                        x: 1.5
                        width: 3
                        height: slot.bar
                        anchors.verticalCenter: parent.verticalCenter
                        radius: 2
                        color: Theme.recordRed
                        opacity: 0.75
                    }
                }
            }
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        RecBtn {
            objectName: "recordingPause"
            icon: root.voice.paused ? "play" : "pause"
            tip: root.voice.paused ? root.texts.resume : root.texts.pause
            onTapped: root.voice.paused ? root.voice.resumeRecording() : root.voice.pauseRecording()
        }
        RecBtn {
            objectName: "recordingDiscard"
            icon: "close"
            tip: root.texts.discard
            onTapped: root.voice.confirmCancelRecording()
        }
        RecBtn {
            objectName: "recordingDone"
            icon: "stop"
            filled: true
            gap: 18
            tip: root.texts.done
            onTapped: root.voice.finishMeetingRecording()
        }
    }
}
