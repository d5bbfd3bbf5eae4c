import QtQuick
import Torvane.Kit

// The product's wordmark, 2.107646 times as wide as high; to assistive technology it is one
// element named "torvane", the drawing itself shows nothing.
Item {
    id: root
    property alias color: painter.color
    implicitWidth: height * 2.107646
    implicitHeight: 24
    Accessible.role: Accessible.StaticText
    Accessible.name: "torvane"
    QoWordmarkPainter {
        id: painter
        anchors.fill: parent
    }
}
