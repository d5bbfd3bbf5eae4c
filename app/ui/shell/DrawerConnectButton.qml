import QtQuick
import QtQuick.Controls
import Torvane.Devices
import Torvane.Kit
import Torvane.Shell

// The drawer's connect, disconnect or register button.
AbstractButton {
    id: root
    implicitHeight: 44
    enabled: !toggle.busy
    onClicked: toggle.toggle()
    ConnectToggle { id: toggle; kind: ConnectToggle.Drawer }
    background: Rectangle {
        radius: 12
        color: toggle.active ? Theme.tint(Theme.brandOrange, 0.14) : Theme.panelAlt
    }
    Item {
        anchors.fill: parent
        Row {
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator { visible: toggle.busy; running: visible; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
            QoIcon {
                visible: !toggle.busy
                width: 18; height: 18
                anchors.verticalCenter: parent.verticalCenter
                name: toggle.active ? "link_off" : "connect"
                color: toggle.active ? Theme.accent : Theme.idleInk
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: toggle.buttonLabel
                color: toggle.active ? Theme.accent : Theme.idleInk
                font.family: Theme.headingFamily; font.pixelSize: 14; font.weight: Font.ExtraBold
            }
        }
    }
}
