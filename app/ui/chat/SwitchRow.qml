import QtQuick
import Torvane.Kit

// A setting's row: its title and subtitle with a switch at the end.
Item {
    id: root
    property string title
    property string subtitle
    property bool checked: false
    readonly property alias control: toggle
    signal toggled(bool on)
    implicitHeight: Math.max(column.implicitHeight, toggle.implicitHeight)
    Column {
        id: column
        width: root.width - toggle.width - 8
        spacing: 2
        Text {
            width: parent.width
            text: root.title
            color: Theme.textPrimary
            font.pixelSize: 13
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: root.subtitle
            color: Theme.textMuted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    QoSwitch {
        id: toggle
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: root.checked
        onToggled: root.toggled(checked)
    }
}
