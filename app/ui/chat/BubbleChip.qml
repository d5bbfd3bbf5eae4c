import QtQuick
import Torvane.Kit

// A small rounded chip of the bubble's header and marks rows.
Rectangle {
    id: chip
    property alias text: label.text
    property alias ink: label.color
    property alias fill: chip.color
    property real pointSize: 9.5
    property int weight: Font.Bold
    radius: 6
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    Text {
        id: label
        anchors.centerIn: parent
        font.family: Theme.headingFamily
        font.pointSize: chip.pointSize
        font.weight: chip.weight
    }
}
