import QtQuick
import Torvane.Kit
import QtQuick.Layouts

// A heading with an optional caption and action.
Item {
    id: root
    property string title
    property string caption: ""
    default property alias action: act.data
    implicitHeight: row.implicitHeight + 8
    implicitWidth: row.implicitWidth
    RowLayout {
        id: row
        width: parent.width
        spacing: 7
        Text { text: root.title; color: Theme.textSecondary; font.pointSize: 12.5 * 0.75; font.weight: Font.ExtraBold }
        Text { visible: root.caption !== ""; text: root.caption; color: Theme.textMuted; font.pointSize: 12.5 * 0.75; font.weight: Font.DemiBold }
        Item { Layout.fillWidth: true }
        Row { id: act }
    }
}
