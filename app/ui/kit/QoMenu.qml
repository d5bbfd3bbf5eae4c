import QtQuick
import QtQuick.Controls
import Torvane.Kit

// A stock menu in the active palette's colours (the style gives menus palettes of their own).
Menu {
    palette.window: Theme.panel
    palette.windowText: Theme.textPrimary
    palette.base: Theme.panelAlt
    palette.text: Theme.textPrimary
    palette.button: Theme.panelAlt
    palette.buttonText: Theme.textPrimary
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.onAccent
    palette.light: Theme.panelAlt
    palette.midlight: Theme.panelAlt
    palette.mid: Theme.textMuted
    palette.dark: Theme.textSecondary
}
