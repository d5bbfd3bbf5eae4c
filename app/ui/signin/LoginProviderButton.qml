import QtQuick
import QtQuick.Templates as T
import Torvane.Kit
import Torvane.SignIn

// One outlined provider button: the provider's logo and "Sign in with <name>".
T.AbstractButton {
    id: root
    required property string provider
    implicitHeight: 40
    hoverEnabled: true
    text: LoginTexts.providerButton(provider)

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.pressed ? Theme.tint(Theme.textPrimary, 0.1)
             : root.hovered ? Theme.tint(Theme.textPrimary, 0.05) : Theme.transparent
        border.width: root.visualFocus ? 2 : 1
        border.color: root.visualFocus ? Theme.accent : Theme.line2
    }
    Row {
        anchors.centerIn: parent
        spacing: 10
        // The dark marks sit on a light chip on the dark palettes.
        Rectangle {
            width: 22; height: 22; radius: 5
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.dark ? Theme.textPrimary : Theme.transparent
            ProviderLogo {
                anchors.centerIn: parent
                provider: root.provider
                width: implicitWidth; height: implicitHeight
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            color: Theme.textPrimary
            font.family: Theme.headingFamily
            font.pixelSize: 13; font.weight: Font.DemiBold
        }
    }
}
