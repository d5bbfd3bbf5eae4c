import QtQuick
import QtQuick.Controls
import Torvane.Core
import Torvane.Kit
import Torvane.SignIn
import Torvane.Shell
import Torvane.Onboarding
import Torvane.Chat

// The main window: the root navigator, rebuilt under AppRoot.pageKey when the language or the
// theme changes, the layer above the pages, the message bar and the shell's dialogs.
Window {
    id: win
    objectName: "qoApp"
    title: "Torvane"
    width: 1100; height: 720
    minimumWidth: 480; minimumHeight: 520
    color: Theme.background

    // The page the navigator shows: "home" or "login"; a rebuild starts from it.
    property string page: AppRoot.loggedIn ? "home" : "login"
    // The page tree's key in force (tests and the hook read it).
    readonly property string builtKey: tree.builtKey
    property int builds: 0

    Component { id: homeComp; HomeShell {} }
    Component { id: loginComp; LoginScreen {} }

    // The navigator's whole stack becomes the page, at once (no page slides in half-drawn).
    function showPage(name) {
        page = name
        if (tree.item)
            place(tree.item as StackView, StackView.Immediate)
    }
    function showLogin() { showPage("login") }
    function place(navigator, operation) {
        const item = navigator.replace(null, page === "home" ? homeComp : loginComp, {}, operation)
        if (page === "login")
            item.signedIn.connect(() => win.showPage("home"))
    }


    Loader {
        id: tree
        anchors.fill: parent
        property string builtKey: ""
        readonly property string key: AppRoot.pageKey
        onKeyChanged: rebuild()
        Component.onCompleted: rebuild()
        function rebuild() {
            if (item)
                AppRoot.retire(item)
            sourceComponent = undefined
            builtKey = key
            sourceComponent = pageTree
            win.builds += 1
        }
        onLoaded: win.place(item as StackView, StackView.Immediate)
    }
    Component {
        id: pageTree
        StackView { objectName: "navigator" }
    }
    // What shows above every page: the AI tools' set-up progress.
    Item {
        objectName: "overlayLayer"
        anchors.fill: parent
        z: 10
        AiToolsSetupOverlay { anchors.fill: parent }
    }
    QoMessageBar {
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
    }
    ShellDialogs { anchors.fill: parent }
    RuleAuditDialog { anchors.fill: parent }

    Component.onCompleted: {
        AppShell.loginScreenRequested.connect(win.showLogin)
        AppShell.contentReady = true
    }
}
