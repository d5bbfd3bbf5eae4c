import QtQuick
import QtQuick.Layouts
import Torvane.Kit
import QtQuick.Templates as T

// A row of the target dialog: an accent icon, a title with an optional subtitle, a trailing text.
T.AbstractButton {
    id: root
    property string iconName
    property string title
    property string subtitle: ""
    property string trailing: ""
    width: parent ? parent.width : 360
    implicitHeight: Math.max(40, contentItem.implicitHeight + 14)
    hoverEnabled: true
    background: Rectangle {
        radius: 8
        color: Theme.accent
        opacity: root.pressed ? 0.14 : root.hovered ? 0.07 : 0
    }
    contentItem: RowLayout {
        spacing: 10
        QoIcon { Layout.leftMargin: 8; Layout.preferredWidth: 20; Layout.preferredHeight: 20; name: root.iconName; color: Theme.accent }
        Column {
            Layout.fillWidth: true
            spacing: 1
            Text { width: parent.width; text: root.title; color: Theme.textPrimary; font.pixelSize: 13; font.weight: Font.DemiBold; elide: Text.ElideRight }
            Text { visible: root.subtitle !== ""; width: parent.width; text: root.subtitle; color: Theme.textMuted; font.pixelSize: 12; elide: Text.ElideRight }
        }
        Text { Layout.rightMargin: 8; visible: root.trailing !== ""; text: root.trailing; color: Theme.textMuted; font.pixelSize: 12 }
    }
}
