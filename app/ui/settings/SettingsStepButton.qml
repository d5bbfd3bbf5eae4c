import QtQuick
import QtQuick.Templates as T
import Torvane.Kit
import Torvane.Settings

// A chat font step button: the language's letter, small or large, in a 46 by 46 square.
T.AbstractButton {
    id: root
    property bool larger: false
    width: 46; height: 46
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: SettingsTexts.stepName(root.larger)
    background: Rectangle {
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: root.enabled ? Theme.accent : Theme.cardBorder
    }
    contentItem: Text {
        text: SettingsTexts.stepGlyph()
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: root.enabled ? Theme.accent : Theme.textMuted
        font.pixelSize: root.larger ? 21 : 13
        font.bold: true
    }
}
