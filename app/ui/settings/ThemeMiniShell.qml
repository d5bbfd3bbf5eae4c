import QtQuick

// A 62-high miniature of the main window drawn only from one palette's colours (`pal`, as
// SettingsController.paletteOf gives them), whatever theme is in force.
Rectangle {
    id: root
    property var pal: ({})
    height: 62
    radius: 8
    color: pal.background
    clip: true
    Row {
        anchors.fill: parent
        anchors.margins: 5
        spacing: 4
        // The rail.
        Rectangle {
            width: 12; height: parent.height; radius: 3
            color: root.pal.panel
            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 5; spacing: 4
                Rectangle { width: 6; height: 3; radius: 1.5; color: root.pal.accent }
                Rectangle { width: 6; height: 3; radius: 1.5; color: root.pal.line2 }
                Rectangle { width: 6; height: 3; radius: 1.5; color: root.pal.line2 }
            }
        }
        // The list column.
        Rectangle {
            width: parent.width * 0.26; height: parent.height; radius: 3
            color: root.pal.panelAlt
            Column {
                x: 4; y: 5; spacing: 4
                Rectangle { width: (parent.parent.width - 8) * 0.9; height: 4; radius: 2; color: root.pal.accent }
                Rectangle { width: (parent.parent.width - 8) * 0.7; height: 4; radius: 2; color: root.pal.cardBorder }
                Rectangle { width: (parent.parent.width - 8) * 0.8; height: 4; radius: 2; color: root.pal.cardBorder }
            }
        }
        // The content pane with two text bars and the composer strip at its foot.
        Rectangle {
            id: pane
            width: parent.width - 12 - parent.width * 0.26 - 8; height: parent.height; radius: 3
            color: root.pal.panel
            Column {
                x: 5; y: 5; spacing: 4
                Rectangle { width: pane.width * 0.55; height: 4; radius: 2; color: root.pal.textMuted }
                Rectangle { width: pane.width * 0.35; height: 4; radius: 2; color: root.pal.cardBorder }
            }
            Rectangle {
                x: 4; width: pane.width - 8
                anchors.bottom: parent.bottom; anchors.bottomMargin: 4
                height: 7; radius: 3.5
                color: root.pal.floatBg
                border.width: 0.5; border.color: root.pal.line2
            }
        }
    }
}
