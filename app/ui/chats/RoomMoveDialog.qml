import QtQuick
import Torvane.Kit
import Torvane.Chats

// The question before a room moves: where to, what happens to its folder, the paths, and which
// parent room document it reads afterwards.
Rectangle {
    id: root
    objectName: "roomMoveDialog"
    visible: false
    color: Theme.modalBarrier
    signal answered(bool yes)
    property var question: ({})
    readonly property var paths: question.paths || []

    function ask(q) {
        root.question = q
        root.visible = true
    }
    function answer(yes) {
        root.visible = false
        root.answered(yes)
    }
    MouseArea { anchors.fill: parent; onClicked: root.answer(false) }
    QoDialog {
        anchors.centerIn: parent
        width: Math.min(460, root.width - 32)
        maxWidth: 460
        title: root.question.title || ""
        actions: [ChatsTexts.t("cancel"), ChatsTexts.t("move")]
        onActionTriggered: (index) => root.answer(index === 1)
        onCloseRequested: root.answer(false)
        Text {
            objectName: "moveBody"
            width: parent.width
            wrapMode: Text.Wrap
            text: root.question.body || ""
            color: Theme.textSecondary
            font.pointSize: 12.5 * 0.75
        }
        Rectangle {
            objectName: "pathBox"
            visible: root.paths.length > 0
            width: Math.min(420, parent.width)
            height: visible ? pathCol.implicitHeight + 16 : 0
            radius: 6
            color: Theme.panelAlt
            border.color: Theme.cardBorder
            Column {
                id: pathCol
                x: 8; y: 8
                width: parent.width - 16
                Repeater {
                    model: root.paths
                    delegate: Text {
                        required property string modelData
                        width: parent ? parent.width : 0
                        wrapMode: Text.WrapAnywhere
                        text: modelData
                        color: Theme.textPrimary
                        lineHeight: 1.5
                        font.pointSize: 11.5 * 0.75
                    }
                }
            }
        }
        Text {
            objectName: "moveContext"
            width: parent.width
            topPadding: 4
            wrapMode: Text.Wrap
            text: root.question.context || ""
            color: Theme.textPrimary
            font.pointSize: 12.5 * 0.75
        }
    }
}
