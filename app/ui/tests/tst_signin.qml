import QtQuick
import QtTest
import Torvane.Core
import Torvane.Kit
import Torvane.SignIn
import Torvane.Shell
import Torvane.Testing

// The sign-in screen over a stand-in sign-in: its three states in every palette and language,
// Cancel, failure and Retry, success; and an invite offered in the window's dialog.
ScreenTestCase {
    id: testCase
    name: "LoginScreen"
    width: 720; height: 560

    // The sign-in the screen drives, recording its calls.
    Component {
        id: fakeComp
        QtObject {
            property var started: []
            property int cancels: 0
            signal finished(bool signedIn, string error)
            function start(provider) { started = started.concat([provider]) }
            function cancelLogin() { cancels += 1 }
        }
    }
    Component { id: spyComp; SignalSpy {} }
    Component {
        id: screenComp
        LoginScreen { width: 720; height: 560 }
    }
    Component {
        id: dialogsComp
        Item {
            width: 720; height: 560
            Rectangle { anchors.fill: parent; color: Theme.background }
            ShellDialogs { objectName: "dialogs"; anchors.fill: parent }
            QoMessageBar { objectName: "bar"; anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom }
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
    }

    function makeScreen(props) {
        const login = createTemporaryObject(fakeComp, testCase)
        const screen = createTemporaryObject(screenComp, testCase, Object.assign({ login: login }, props || {}))
        return { login: login, screen: screen }
    }
    function shown(item, name) {
        const found = findChild(item, name)
        return found !== null && found.visible
    }

    function test_states_in_every_palette_and_language_data() {
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            for (const lang of ["ko", "en", "zh", "zh_Hant", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function test_states_in_every_palette_and_language(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        const s = makeScreen()
        waitForRendering(s.screen)
        for (let i = 0; i < 4; ++i)
            verify(shown(s.screen, "loginProvider" + i), "provider " + i)
        verify(!shown(s.screen, "loginWaiting"))
        // The brand row: the lockup at 30.06 in the accent colour, read out as the product's name.
        const brand = findChild(s.screen, "brandRow")
        verify(shown(s.screen, "brandRow"))
        compare(brand.size, 30.06)
        verify(!brand.color.valid || Qt.colorEqual(brand.color, Theme.accent), String(brand.color))
        compare(brand.Accessible.name, "torvane")
        fuzzyCompare(brand.height, 30.06 * 1.2285714285714286, 0.01)
        shot(s.screen, "signin_ready_" + data.palette + "_" + data.lang)

        mouseClick(findChild(s.screen, "loginProvider1"))
        compare(s.login.started, ["microsoft"])
        verify(shown(s.screen, "loginWaiting"))
        verify(!shown(s.screen, "loginProvider0"))
        waitForRendering(s.screen)
        shot(s.screen, "signin_waiting_" + data.palette + "_" + data.lang)

        s.login.finished(false, "social login is not available for microsoft")
        verify(shown(s.screen, "loginError"))
        verify(shown(s.screen, "loginRetry"))
        verify(shown(s.screen, "loginProvider0"))
        waitForRendering(s.screen)
        shot(s.screen, "signin_failed_" + data.palette + "_" + data.lang)
    }

    function test_failure_texts_per_language_data() {
        return [
            { tag: "ko", prefix: "소셜 로그인 실패: ", button: "Google로 로그인", retry: "다시 시도" },
            { tag: "en", prefix: "Social login failed: ", button: "Sign in with Google", retry: "Retry" },
            { tag: "zh", prefix: "社交登录失败：", button: "使用 Google 登录", retry: "重试" },
            { tag: "zh_Hant", prefix: "社交登入失敗：", button: "使用 Google 登入", retry: "重試" },
            { tag: "ja", prefix: "ソーシャルログインに失敗: ", button: "Google でログイン", retry: "再試行" },
        ]
    }
    function test_failure_texts_per_language(data) {
        verify(Fixtures.useLanguage(data.tag))
        const s = makeScreen()
        compare(findChild(s.screen, "loginProvider0").text, data.button)
        mouseClick(findChild(s.screen, "loginProvider0"))
        s.login.finished(false, "could not open a browser")
        compare(findChild(s.screen, "loginError").text, data.prefix + "Could not open a browser.")
        compare(findChild(s.screen, "loginRetry").label, data.retry)
    }

    function test_a_failure_reads_as_a_sentence_data() {
        return [
            { tag: "unavailable_en", lang: "en", message: "Exception: social login is not available for apple",
              text: "Social login failed: The sign-in server does not offer Apple sign-in right now. Please choose another provider." },
            { tag: "unavailable_ja", lang: "ja", message: "Exception: social login is not available for github",
              text: "ソーシャルログインに失敗: ログインサーバーは現在 GitHub でのログインを提供していません。別の方法を選んでください。" },
            { tag: "reason_en", lang: "en", message: "Exception: could not reach the login server: timed out",
              text: "Social login failed: Could not reach the login server: timed out." },
            { tag: "kept_stop_ko", lang: "ko", message: "Exception: 브라우저를 열 수 없습니다",
              text: "소셜 로그인 실패: 브라우저를 열 수 없습니다." },
            { tag: "full_stop_zh", lang: "zh", message: "Exception: 无法打开浏览器",
              text: "社交登录失败：无法打开浏览器。" },
        ]
    }
    function test_a_failure_reads_as_a_sentence(data) {
        verify(Fixtures.useLanguage(data.lang))
        const s = makeScreen()
        mouseClick(findChild(s.screen, "loginProvider3"))
        s.login.finished(false, data.message)
        compare(findChild(s.screen, "loginError").text, data.text)
    }

    function test_retry_repeats_the_provider_and_a_press_clears_the_error() {
        const s = makeScreen()
        mouseClick(findChild(s.screen, "loginProvider2"))
        s.login.finished(false, "device enrollment failed")
        verify(shown(s.screen, "loginError"))
        mouseClick(findChild(s.screen, "loginRetry"))
        compare(s.login.started, ["github", "github"])
        verify(!shown(s.screen, "loginError"))
        verify(!shown(s.screen, "loginRetry"))
        verify(shown(s.screen, "loginWaiting"))
    }

    function test_cancel_returns_at_once_and_leaves_no_error() {
        const s = makeScreen()
        mouseClick(findChild(s.screen, "loginProvider0"))
        mouseClick(findChild(s.screen, "loginCancel"))
        compare(s.login.cancels, 1)
        verify(shown(s.screen, "loginProvider0"))
        // The cancelled sign-in ends later, with no error, after a new one started.
        mouseClick(findChild(s.screen, "loginProvider3"))
        s.login.finished(false, "")
        verify(shown(s.screen, "loginWaiting"))
        verify(!shown(s.screen, "loginError"))
    }

    function test_waiting_text_follows_the_progress() {
        const s = makeScreen()
        mouseClick(findChild(s.screen, "loginProvider0"))
        compare(findChild(s.screen, "loginWaitingText").text, "Signing in…")
        s.screen.progress = "Registering this device…"
        compare(findChild(s.screen, "loginWaitingText").text, "Registering this device…")
    }

    function test_success_asks_for_the_home_shell() {
        const s = makeScreen()
        const spy = createTemporaryObject(spyComp, testCase, { target: s.screen, signalName: "signedIn" })
        mouseClick(findChild(s.screen, "loginProvider0"))
        s.login.finished(true, "")
        compare(spy.count, 1)
        verify(!shown(s.screen, "loginWaiting"))
    }

    function test_invite_is_offered_once_the_window_is_up_and_can_be_declined_data() {
        return [{ tag: "ko", lang: "ko" }, { tag: "en", lang: "en" }, { tag: "zh", lang: "zh" },
                { tag: "zh_Hant", lang: "zh_Hant" }, { tag: "ja", lang: "ja" }]
    }
    function test_invite_is_offered_once_the_window_is_up_and_can_be_declined(data) {
        verify(Fixtures.useLanguage(data.lang))
        const invites = Fixtures.get("invites")
        const view = createTemporaryObject(dialogsComp, testCase)
        const dialogs = findChild(view, "dialogs")
        AppShell.contentReady = false
        invites.arrive("torvane://join/tok" + data.lang)
        verify(invites.pending())
        verify(!dialogs.visible)
        AppShell.contentReady = true
        invites.tryRedeem()
        tryVerify(() => dialogs.visible)
        verify(!invites.pending())
        waitForRendering(view)
        shot(view, "invite_" + data.lang)
        const ended = invites.ended()
        mouseClick(findChild(dialogs, "action0"))
        tryVerify(() => invites.ended() === ended + 1)
        verify(!dialogs.visible)
        verify(findChild(view, "messageBar").visible)
        waitForRendering(view)
        shot(view, "invite_declined_" + data.lang)
    }
}
