import QtQuick
import Torvane.Core
import Torvane.Kit
import Torvane.Chat

// The signed-in main window. When it first appears it redeems an invite that came before the
// sign-in. Section 4 (My AI) is the chat section, kept mounted while another section shows.
Rectangle {
    id: root
    objectName: "homeShell"
    property int section: AppShell.section
    // The chat service as QML's singleton: its creation installs the chat's AI side.
    readonly property QtObject chat: ChatService
    color: Theme.background

    Component.onCompleted: Qt.callLater(() => DeepLinks.tryRedeem())

    ChatSection {
        objectName: "myAiSection"
        anchors.fill: parent
        visible: root.section === 4
    }

    Column {
        visible: root.section !== 4
        anchors.centerIn: parent
        spacing: 14
        QoBrandLockup {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 20; color: Theme.textPrimary
            width: implicitWidth; height: implicitHeight
        }
        Text {
            objectName: "homeAccount"
            anchors.horizontalCenter: parent.horizontalCenter
            text: AppState.email
            color: Theme.textPrimary
            font.family: Theme.headingFamily
            font.pixelSize: 15; font.weight: Font.DemiBold
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            LiveDot {
                anchors.verticalCenter: parent.verticalCenter
                width: 10; height: 10
                live: AppState.tunnelState === 2  // TunnelState.active
            }
            Text {
                objectName: "homeConnection"
                anchors.verticalCenter: parent.verticalCenter
                text: AppState.tunnelStatusLabel
                color: Theme.textSecondary
                font.pixelSize: 13
            }
        }
    }
}
