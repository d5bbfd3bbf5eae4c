import QtQuick
import Torvane.Core
import Torvane.Kit
import Torvane.SignIn

// The sign-in screen: one button per provider; while a sign-in runs the progress and Cancel;
// a failure's reason and Retry. `signedIn` asks the navigator for the home shell.
Rectangle {
    id: root
    objectName: "loginScreen"
    // The sign-in and its progress (tests put their own here).
    property var login: SocialLogin
    property string progress: AppState.loginProgress

    property bool busy: false
    property string error: ""
    property string lastProvider: ""
    property string running: ""      // the provider of the latest sign-in
    signal signedIn()

    color: Theme.background

    function socialLogin(provider) {
        busy = true
        error = ""
        lastProvider = ""
        running = provider
        login.start(provider)
    }
    function cancel() {
        login.cancelLogin()
        busy = false
    }

    function finished(ok, message) {
        // A cancelled sign-in ends with no error: Cancel has already left the waiting view.
        if (!ok && message === "")
            return
        busy = false
        if (ok) {
            signedIn()
            AppShell.showMainWindow()
            return
        }
        error = LoginTexts.failure(message)
        lastProvider = running
    }
    // Only while the screen is shown: a sign-in that ends later changes nothing here.
    Component.onCompleted: login.finished.connect(root.finished)
    Component.onDestruction: if (login && login.finished) login.finished.disconnect(root.finished)

    QoCard {
        id: card
        anchors.centerIn: parent
        width: Math.min(360, root.width - 32)
        maxWidth: 360

        QoBrandRow {}
        Item { width: 1; height: 24 }
        QoLoginWaiting {
            objectName: "loginWaiting"
            visible: root.busy
            width: parent.width
            message: root.progress
            onCancelRequested: root.cancel()
        }
        Repeater {
            model: root.busy ? [] : LoginTexts.providers
            delegate: LoginProviderButton {
                required property string modelData
                required property int index
                objectName: "loginProvider" + index
                provider: modelData
            }
            onItemAdded: (index, item) => {
                item.width = Qt.binding(() => card.width - 56)
                item.clicked.connect(() => root.socialLogin(item.provider))
            }
        }
        Text {
            objectName: "loginError"
            visible: root.error !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: root.error
            color: Theme.danger
            font.pixelSize: 13
        }
        QoBtn {
            objectName: "loginRetry"
            visible: root.error !== "" && root.lastProvider !== ""
            kind: QoBtnKind.Secondary
            compact: true
            iconGlyph: "\u21bb"
            label: LoginTexts.retry()
            onClicked: root.socialLogin(root.lastProvider)
        }
    }
}
