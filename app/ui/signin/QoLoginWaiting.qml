import QtQuick
import QtQuick.Templates as T
import Torvane.Kit
import Torvane.SignIn

// The running sign-in: a spinner, the progress text (or "Signing in…") and a Cancel link.
Column {
    id: root
    property string message: ""
    signal cancelRequested()
    spacing: 12

    SweepRing {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 22; height: 22; stroke: 2.5
    }
    Text {
        objectName: "loginWaitingText"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.message !== "" ? root.message : LoginTexts.waiting()
        color: Theme.textSecondary
        font.pixelSize: 13
    }
    T.AbstractButton {
        id: cancel
        objectName: "loginCancel"
        anchors.horizontalCenter: parent.horizontalCenter
        implicitWidth: label.implicitWidth + 12; implicitHeight: label.implicitHeight + 8
        hoverEnabled: true
        Text {
            id: label
            anchors.centerIn: parent
            text: LoginTexts.cancel()
            color: Theme.accent
            font.pixelSize: 13; font.weight: Font.DemiBold
            font.underline: cancel.hovered || cancel.visualFocus
        }
        onClicked: root.cancelRequested()
    }
}
