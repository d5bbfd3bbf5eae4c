import QtQuick
import Torvane.Kit
import Torvane.Pelsune

// The current room's header: the hint row without a room; else the accent bar, the folder strip
// (this device hosts the room) or the guest host strip, a divider and the participants strip.
Rectangle {
    id: root
    required property PelsuneController c
    readonly property var h: c.header
    readonly property bool hasRoom: h.mode !== undefined && h.mode !== "none"
    color: Theme.panel
    implicitHeight: hasRoom ? col.implicitHeight : 40
    height: implicitHeight

    Row {
        objectName: "pelsuneHint"
        visible: !root.hasRoom
        x: 16; spacing: 8
        anchors.verticalCenter: parent.verticalCenter
        QoIcon { width: 16; height: 16; name: "folder"; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: root.h.hint !== undefined ? root.h.hint : ""
            color: Theme.textMuted
            font.pixelSize: 13
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Column {
        id: col
        visible: root.hasRoom
        width: parent.width
        Rectangle {
            objectName: "pelsuneBar"
            width: parent.width; height: 3
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.accent }
                GradientStop { position: 1; color: Theme.roomBarEnd }
            }
        }
        FolderStrip {
            width: parent.width
            visible: root.h.mode === "folder"
            c: root.c
        }
        GuestHostStrip {
            width: parent.width
            visible: root.h.mode === "guest"
            c: root.c
        }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
        ParticipantsStrip {
            width: parent.width
            c: root.c
        }
    }
}
