import QtQuick
import Torvane.Kit

// The sign-in screen's brand: the lockup at 30.06 in the accent colour.
QoBrandLockup {
    objectName: "brandRow"
    size: 30.06
    width: implicitWidth
    height: implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: "torvane"
}
