import QtQuick
import Torvane.Devices
import Torvane.Kit
import Torvane.Shell

// The connection landing: one tap on the figure connects, disconnects or registers; the title,
// this device's line, the running wait time and the hint follow the tunnel.
Rectangle {
    id: root
    property bool embedded: true
    property alias toggle: toggle
    signal menuRequested()
    color: Theme.panel

    ConnectToggle { id: toggle; kind: ConnectToggle.Landing }

    Rectangle {
        id: topBar
        visible: !root.embedded
        width: parent.width; height: visible ? 52 : 0
        color: Theme.panel
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 6; spacing: 8
            QoIconButton { objectName: "landingMenu"; iconName: "menu"; tip: ShellTexts.t("menu"); onClicked: root.menuRequested() }
            QoBrandLockup { anchors.verticalCenter: parent.verticalCenter; size: 18; color: Theme.textPrimary; width: implicitWidth; height: implicitHeight }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.cardBorder }
    }

    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: topBar.height / 2
        width: Math.min(parent.width - 40, 460)
        spacing: 8
        MouseArea {
            id: tapArea
            objectName: "landingLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 208; height: 208
            onClicked: toggle.toggle()
            readonly property color markColor: toggle.figure === ConnectToggle.Failed ? Theme.danger : Theme.idleInk
            SweepRing {
                visible: toggle.figure === ConnectToggle.Connecting
                anchors.centerIn: parent
                width: 176; height: 176
                stroke: 2
            }
            DashedRing {
                visible: toggle.figure === ConnectToggle.Failed || toggle.figure === ConnectToggle.Idle
                anchors.centerIn: parent
                width: 176; height: 176
            }
            ConnMark {
                objectName: "connMark"
                visible: toggle.figure === ConnectToggle.Connecting
                anchors.centerIn: parent
                width: 118; height: 118
                size: 118
            }
            LiveMark {
                visible: toggle.figure === ConnectToggle.Live
                anchors.centerIn: parent
                width: 208; height: 208
                size: 118
            }
            VeskMark {
                objectName: "veskMark"
                visible: toggle.figure === ConnectToggle.Failed || toggle.figure === ConnectToggle.Idle
                anchors.centerIn: parent
                width: 118; height: 118
                size: 118
                color: tapArea.markColor
            }
        }
        Text {
            objectName: "landingTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: toggle.title
            color: toggle.figure === ConnectToggle.Failed ? Theme.danger
                 : toggle.figure === ConnectToggle.Idle ? Theme.idleInk : Theme.accent
            font.family: Theme.headingFamily; font.pixelSize: 20; font.weight: Font.ExtraBold
        }
        Text {
            objectName: "landingHost"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
            text: toggle.hostLine
            color: Theme.textMuted
            font.family: Theme.monoFamily; font.pointSize: 12.5 * 0.75
        }
        Item {
            width: parent.width; height: 26
            Text {
                objectName: "landingWait"
                anchors.centerIn: parent
                visible: toggle.showWait
                text: toggle.waitText
                color: Theme.textSecondary
                font.pixelSize: 15; font.bold: true
            }
        }
        Text {
            objectName: "landingHint"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: toggle.hint
            color: Theme.textMuted
            font.pixelSize: 12
        }
    }
}
