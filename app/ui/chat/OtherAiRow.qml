import QtQuick
import Torvane.Kit

// A dense row of the other-AI sheet: an open-in-new mark and the target's label.
Item {
    id: row
    required property var modelData
    signal picked(string url)

    objectName: "target_" + modelData.label
    implicitHeight: 40

    Text {
        id: mark
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2197"
        color: Theme.textSecondary
        font.pixelSize: 16
    }
    Text {
        anchors.left: mark.right
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: row.modelData.label
        color: Theme.textPrimary
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    TapHandler {
        onTapped: row.picked(row.modelData.url)
    }
}
