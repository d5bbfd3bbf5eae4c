import QtQuick
import Torvane.Kit
import Torvane.Shell

// Asks the user to pick a chat or a project from the list, or start a new one.
Rectangle {
    id: root
    property bool isRoom: false
    property string foot: ""
    signal newRequested()
    signal listRequested()
    color: Theme.chatBg
    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, col.implicitHeight + 64)
        clip: true
        Column {
            id: col
            width: Math.min(380, root.width - 64)
            anchors.centerIn: parent
            spacing: 14
            QoBrandMark {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40; height: 44
                color: Theme.textMuted
                opacity: 0.55
            }
            Text {
                objectName: "blankTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: ShellTexts.t(root.isRoom ? "pickProject" : "pickChat")
                color: Theme.textPrimary
                font.family: Theme.headingFamily
                font.pixelSize: 20; font.bold: true
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: ShellTexts.t(root.isRoom ? "pickProjectBody" : "pickChatBody") + "\n"
                      + ShellTexts.t(root.isRoom ? "pickProjectNew" : "pickChatNew")
                color: Theme.textSecondary
                font.pixelSize: 13
                lineHeight: 1.3
            }
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: pill.implicitWidth + 24; height: 30
                radius: 15
                color: Theme.tint(Theme.accent, 0.10)
                Row {
                    id: pill
                    anchors.centerIn: parent
                    spacing: 6
                    QoIcon { width: 14; height: 14; name: "back"; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: ShellTexts.t("chooseFromList"); color: Theme.accent; font.pixelSize: 12; font.weight: Font.DemiBold }
                }
                TapHandler {
                    objectName: "blankChooseFromList"
                    onTapped: root.listRequested()
                }
            }
            QoBtn {
                objectName: "blankNew"
                anchors.horizontalCenter: parent.horizontalCenter
                kind: QoBtnKind.Secondary
                iconName: "add"
                label: ShellTexts.t(root.isRoom ? "newProject" : "newChat")
                onClicked: root.newRequested()
            }
            Text {
                objectName: "blankFoot"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                text: root.foot
                color: Theme.textMuted
                font.pixelSize: 11
            }
        }
    }
}
