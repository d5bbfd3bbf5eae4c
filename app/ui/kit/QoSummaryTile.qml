import QtQuick
import Torvane.Kit
import QtQuick.Layouts

// A figure tile: caption with icon, the figure with an optional sub text, and a bar.
Rectangle {
    id: root
    property string label
    property string value
    property string sub: ""
    property string iconName: ""
    property color valueColor: Theme.textPrimary
    property real valueSize: 18
    property bool mono: false
    property real progress: 0
    property color barColor: Theme.accent
    property alias trailing: trail.data

    color: Theme.panel; border.color: Theme.cardBorder; border.width: 1; radius: 14
    implicitHeight: col.implicitHeight + 11 + 12
    implicitWidth: 160
    Column {
        id: col
        x: 13; y: 11; width: parent.width - 26
        spacing: 5
        RowLayout {
            width: parent.width
            spacing: 5
            QoIcon { name: root.iconName; Layout.preferredWidth: 14; Layout.preferredHeight: 14; color: Theme.textMuted }
            Text {
                Layout.fillWidth: true
                text: root.label; color: Theme.textMuted; font.pointSize: 10.5 * 0.75; elide: Text.ElideRight
            }
            Row { id: trail }
        }
        Row {
            width: parent.width
            spacing: 4
            Text {
                id: fig
                text: root.value; color: root.valueColor
                font.pointSize: root.valueSize * 0.75; font.weight: Font.ExtraBold; font.letterSpacing: -0.4
                font.family: root.mono ? Theme.monoFamily : Theme.headingFamily
                elide: Text.ElideRight
                width: Math.min(implicitWidth, parent.width)
            }
            Text {
                visible: root.sub !== ""
                anchors.baseline: fig.baseline
                text: root.sub; color: Theme.textMuted; font.pixelSize: 11; font.weight: Font.DemiBold
                elide: Text.ElideRight
                width: Math.min(implicitWidth, Math.max(0, parent.width - fig.width - 4))
            }
        }
        Item { width: 1; height: 3 }
        Rectangle {
            width: parent.width; height: 5; radius: 3; color: Theme.cardBorder
            Rectangle {
                height: parent.height; radius: 3; color: root.barColor
                width: parent.width * Math.max(0, Math.min(1, root.progress))
            }
        }
    }
}
