import QtQuick
import Torvane.Kit

// A section heading of the sheets.
Text {
    color: Theme.textPrimary
    font.family: Theme.headingFamily
    font.pixelSize: 14; font.bold: true
    topPadding: 10; bottomPadding: 4
}
