import QtQuick
import Torvane.Kit
import Torvane.Chat

// A fenced block: its language (or "code") and a Copy button over the code.
Rectangle {
    id: root
    property string code: ""
    property string language: ""

    implicitHeight: column.implicitHeight
    color: Theme.panelAlt
    border.color: Theme.cardBorder
    radius: 8

    CodeCopy {
        id: copier
    }

    Column {
        id: column
        width: parent.width

        Item {
            width: parent.width
            height: 30
            Text {
                objectName: "language"
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.right: copyButton.left
                anchors.verticalCenter: parent.verticalCenter
                text: root.language !== "" ? root.language : "code"
                elide: Text.ElideRight
                color: Theme.textMuted
                font.family: Theme.monoFamily
                font.pixelSize: 12
            }
            Row {
                id: copyButton
                objectName: "copyButton"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    text: copier.copied ? "\u2713" : "\u2750"
                    color: copyLabel.color
                    font.pixelSize: 12
                }
                Text {
                    id: copyLabel
                    objectName: "copyLabel"
                    text: copier.label
                    color: copier.copied ? Theme.success : Theme.textSecondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                TapHandler {
                    onTapped: copier.copy(root.code)
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.line2
        }
        TextEdit {
            id: codeText
            objectName: "code"
            // The code arrives once the edit is complete, at its final width: a text it holds
            // when it completes is laid out there first at the width it had before.
            property bool complete: false
            width: parent.width
            padding: 10
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            textFormat: TextEdit.PlainText
            text: codeText.complete ? root.code : ""
            Component.onCompleted: codeText.complete = true
            color: Theme.textPrimary
            selectionColor: Theme.tint(Theme.accent, 0.45)
            font.family: Theme.monoFamily
            font.pixelSize: 13
        }
    }
}
