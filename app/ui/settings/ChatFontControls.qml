import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Settings

// The chat font controls: the smaller and larger steps around a preview bubble drawn at the
// chat's scale, the six step ticks and the note.
Column {
    id: root
    spacing: 0
    readonly property real chatScale: Math.min(ChatFontPrefs.scale, 2.0)

    Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
    Item { width: 1; height: 12 }
    Row {
        width: parent.width
        spacing: 10
        SettingsStepButton {
            objectName: "fontSmaller"
            larger: false
            enabled: ChatFontPrefs.canDecrease
            onClicked: ChatFontPrefs.decrease()
        }
        Item {
            width: parent.width - 2 * 46 - 20
            height: Math.max(46, bubble.height)
            Rectangle {
                id: bubble
                objectName: "fontPreview"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(parent.width, sample.implicitWidth + time.implicitWidth + 34)
                height: Math.max(sample.contentHeight, 14 * root.chatScale) + time.height + 18
                radius: 14
                color: Theme.myBubble
                Text {
                    id: sample
                    x: 12; y: 8
                    width: parent.width - 24
                    text: SettingsTexts.t("preview")
                    wrapMode: Text.Wrap
                    lineHeight: 1.45
                    color: Theme.textPrimary
                    font.pixelSize: 14 * root.chatScale
                }
                Text {
                    id: time
                    anchors.right: parent.right; anchors.rightMargin: 10
                    anchors.bottom: parent.bottom; anchors.bottomMargin: 6
                    text: SettingsTexts.t("previewTime")
                    color: Theme.myBubbleTime
                    font.pixelSize: 10 * root.chatScale
                }
            }
        }
        SettingsStepButton {
            objectName: "fontLarger"
            larger: true
            enabled: ChatFontPrefs.canIncrease
            onClicked: ChatFontPrefs.increase()
        }
    }
    Item { width: 1; height: 12 }
    Row {
        id: ticks
        width: parent.width
        spacing: 6
        Repeater {
            model: 6
            onItemAdded: (index, item) => item.width = Qt.binding(() => (ticks.width - 5 * 6) / 6)
            delegate: Rectangle {
                id: tick
                required property int index
                readonly property bool current: ChatFontPrefs.stepIndex === index
                objectName: "fontTick" + index
                height: 30
                radius: 8
                color: current ? Theme.accent : "transparent"
                border.width: 1
                border.color: current ? Theme.accent : Theme.cardBorder
                Text {
                    anchors.centerIn: parent
                    text: ChatFontPrefs.tickOf(tick.index)
                    color: tick.current ? Theme.onAccent : Theme.textSecondary
                    font.pointSize: 11.5 * 0.75; font.bold: true
                }
                MouseArea {
                    anchors.fill: parent
                    QoHandCursor {}
                    onClicked: ChatFontPrefs.setStep(tick.index)
                }
            }
        }
    }
    Item { width: 1; height: 8 }
    Text {
        width: parent.width
        text: SettingsTexts.t("fontNote")
        wrapMode: Text.Wrap
        lineHeight: 1.4
        color: Theme.textMuted
        font.pointSize: 11.5 * 0.75
    }
}
