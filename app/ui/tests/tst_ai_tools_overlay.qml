import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Onboarding
import Torvane.Testing

// The AI tools set-up card: nothing while idle or hidden, only "Run in background" while running
// and no way out by tapping beside it, the failed card's three buttons, the manual guide signed
// in and out, the subtitles of a finished run, sign-in per engine, and its screenshots.
ScreenTestCase {
    id: testCase
    name: "AiToolsOverlay"
    width: 720; height: 560

    readonly property var probe: Fixtures.get("aiTools")

    Component {
        id: overlayComp
        Rectangle {
            width: 720; height: 560
            color: Theme.background
            property alias overlay: ov
            Text { x: 20; y: 20; text: "torvane"; color: Theme.textPrimary; font.pixelSize: 20 }
            AiToolsSetupOverlay { id: ov; anchors.fill: parent }
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
    }

    function make(phase) {
        probe.show(phase)
        const page = createTemporaryObject(overlayComp, testCase)
        waitForRendering(page)
        return page
    }
    function item(page, name) { return findChild(page, name) }
    function click(page, name) {
        const it = item(page, name)
        verify(it !== null, name)
        mouseClick(it)
    }

    function test_idle_or_hidden_shows_nothing() {
        const page = make("idle")
        verify(!page.overlay.visible)
        probe.show("done", false)
        verify(!page.overlay.visible)
        probe.show("done", true)
        verify(page.overlay.visible)
    }

    function test_running_offers_only_the_background_button() {
        const page = make("running")
        compare(item(page, "aiToolsCard").title, "Installing AI tools")
        verify(item(page, "action0") !== null)
        compare(item(page, "action0").label, "Run in background")
        compare(item(page, "action1"), null)
        compare(item(page, "aiToolsSignIn_codex").visible, false)
        const status = item(page, "aiToolsStatus")
        verify(status.visible)
        verify(status.truncated)
        verify(status.lineCount <= 2)
        // A tap beside the card changes nothing.
        mouseClick(page, 5, 5)
        verify(probe.cardVisible())
        click(page, "action0")
        verify(!probe.cardVisible())
        verify(!page.overlay.visible)
    }

    function test_the_failed_cards_buttons() {
        const data = [
            { button: "action0", loggedIn: true, call: "", done: false, hidden: true },
            { button: "action1", loggedIn: true, call: "guide ai-setup", done: true, hidden: true },
            { button: "action1", loggedIn: false, call: "open https://torvane.app/help/ai-setup.html", done: true, hidden: true },
            { button: "action2", loggedIn: true, call: "retry", done: false, hidden: false },
        ]
        for (const d of data) {
            probe.loggedIn = d.loggedIn
            const before = probe.calls.length
            const page = make("failed")
            compare(item(page, "aiToolsCard").title, "AI tools could not be installed")
            compare(item(page, "action2").label, "Retry")
            compare(item(page, "aiToolsLog").text, "Log: /home/user/.local/share/Torvane/logs/ai_tools_setup.log")
            verify(item(page, "aiToolsFailHint").visible)
            click(page, d.button)
            compare(probe.calls.length, before + (d.call === "" ? 0 : 1), d.button)
            if (d.call !== "")
                compare(probe.calls[probe.calls.length - 1], d.call)
            compare(probe.markedDone(), d.done || probe.markedDone())
            if (d.done)
                verify(probe.markedDone())
            compare(!probe.cardVisible(), d.hidden, d.button)
            page.destroy()
        }
    }

    function test_a_finished_run_asks_for_a_sign_in() {
        let page = make("done")
        compare(item(page, "aiToolsCard").title, "AI tools installed")
        compare(item(page, "aiToolsSubtitle").text, "Sign in to the AI engine you want to use. One is enough.")
        compare(item(page, "aiToolsLoginNote").text,
                "Opened the Claude Code sign-in window (2/2) — finish signing in there.")
        // Offered again for an engine already signed in.
        click(page, "aiToolsSignIn_codex")
        compare(probe.calls[probe.calls.length - 1], "login codex")
        page.destroy()
        page = make("done1")
        compare(item(page, "aiToolsSubtitle").text, "Sign in to Claude Code to start using AI chat.")
        verify(!item(page, "aiToolsSignIn_codex").visible)
        verify(item(page, "aiToolsSignIn_claude").visible)
    }

    function test_korean_texts() {
        Fixtures.useLanguage("ko")
        const page = make("failed")
        compare(item(page, "aiToolsCard").title, "AI 도구를 설치하지 못했습니다")
        compare(item(page, "action1").label, "직접 설치 안내")
        compare(item(page, "aiToolsLog").text, "로그: /home/user/.local/share/Torvane/logs/ai_tools_setup.log")
    }

    function test_shots() {
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en"])
                for (const phase of ["running", "done", "failed"]) {
                    Theme.usePalette(palette)
                    Fixtures.useLanguage(lang)
                    const page = make(phase)
                    shot(page, "ai_tools_setup_" + phase + "_" + palette + "_" + lang)
                    page.destroy()
                }
    }
}
