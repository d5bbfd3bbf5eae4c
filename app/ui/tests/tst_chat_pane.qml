import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// The chat pane offscreen over a real chat service with its AI side: the mode bar's live stop,
// find with its debounce, stepping and scrolling in a long thread, the host banner's retry, the
// banners' buttons (approvals posted to the AI host, the help page), file drops, Regenerate and
// the controls under the last answer, the borrowed host's withdrawal; screenshots of every strip.
ScreenTestCase {
    id: testCase
    name: "ChatPane"
    width: 760
    height: 1160

    readonly property var chat: Fixtures.get("chat")
    readonly property int keyReturn: 0x01000004
    readonly property int keyEscape: 0x01000000
    readonly property int shift: 0x02000000

    Component {
        id: fakeDialog
        Item {
            signal closed()
            signal snack(string text, bool error, int ms)
            readonly property var fx: Fixtures.get("chat")
            Component.onCompleted: fx.noteOpened("config")
        }
    }

    Component {
        id: dialogComp
        ChatConfigDialog {
            width: 740
            height: 900
        }
    }

    Component {
        id: fakeRuleLog
        Item {
            readonly property var fx: Fixtures.get("chat")
            Component.onCompleted: fx.noteOpened("ruleLog")
        }
    }

    Component {
        id: sectionComp
        ChatSection {
            width: 740
            height: 1140
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        chat.select("")
        chat.setHost({})
        chat.setReachable(null)
        chat.setDevices([])
        chat.passAll = false
        chat.lowMemory = ""
        chat.openFails = false
        chat.claimOk = true
        chat.setPublic(false, false)
        chat.resetOpened()
    }

    function make() {
        const s = createTemporaryObject(sectionComp, testCase, { configDialog: fakeDialog, ruleLogDialog: fakeRuleLog })
        waitForRendering(s)
        return s
    }

    function open(s, id) {
        chat.select(id)
        tryCompare(s.model, "threadId", id)
        waitForRendering(s)
    }

    function findChild(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const found = findChild(kids[i], name)
            if (found)
                return found
        }
        return null
    }

    // The message text on screen whose segment begins with `start`.
    function textShowing(item, start) {
        if (!item)
            return null
        if (item.textState && item.visible && String(item.segment).startsWith(start))
            return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const found = textShowing(kids[i], start)
            if (found)
                return found
        }
        return null
    }

    function test_mode_bar_live_stop_and_rule_log() {
        const s = make()
        const find = findChild(s.modeBar, "findButton")
        verify(!find.visible, "no find toggle without a thread")
        verify(findChild(s.modeBar, "ruleLogButton").visible)
        verify(findChild(s.modeBar, "configButton").visible)
        compare(s.modeBar.label.text, "This computer's AI · Claude Code (local)")
        chat.addThread("p1", false, 4)
        chat.addThread("r1", true, 2)
        open(s, "p1")
        verify(find.visible)
        const pill = findChild(s.modeBar, "livePill")
        verify(!pill.visible)
        chat.setBusy("p1", true)
        tryCompare(pill, "visible", true)
        mouseClick(s.modeBar.liveStop)
        compare(chat.isBusy("p1"), false, "the press stops the current plain thread")
        tryCompare(pill, "visible", false)
        // A room's running AI shows no pill.
        open(s, "r1")
        chat.setBusy("r1", true)
        waitForRendering(s)
        verify(!pill.visible)
        chat.setBusy("r1", false)
        // The label follows the configuration; a tap on it opens the dialog.
        chat.setHost({ vid: 42, name: "Tower", engine: "claude" })
        tryCompare(s.modeBar.label, "text", "AI host: Tower")
        mouseClick(findChild(s.modeBar, "roleLabel"))
        compare(chat.openedCount("config", 0), 1)
        chat.passAll = true
        chat.setHost({})
        tryCompare(findChild(s.modeBar, "ruleLogButton"), "icon", "shieldfill")
        mouseClick(findChild(s.modeBar, "ruleLogButton"))
        compare(chat.openedCount("ruleLog", 0), 1)
    }

    function test_find_counts_steps_and_clears() {
        const s = make()
        chat.addThread("f1", false, 30)
        chat.addThread("f2", false, 3)
        open(s, "f1")
        s.model.openFind()
        tryCompare(s.findBar, "visible", true)
        tryVerify(() => s.findField.activeFocus)
        // Closed within the wait: no search runs.
        keyClick("9")
        verify(s.model.findPending)
        s.model.closeFind()
        compare(s.model.findPending, false)
        compare(s.model.findTerms.length, 0)
        s.model.openFind()
        tryVerify(() => s.findField.activeFocus)
        for (const ch of "message 2")
            keyClick(ch)
        // Every word: "message 2", "message 12" and "message 20".."29": 12 hits, the newest current.
        tryCompare(s.findBar.count, "text", "12/12")
        keyClick(testCase.keyReturn)
        compare(s.findBar.count.text, "11/12")
        verify(s.findField.activeFocus, "Enter keeps the focus in the field")
        keyClick(testCase.keyReturn, testCase.shift)
        keyClick(testCase.keyReturn, testCase.shift)
        compare(s.findBar.count.text, "1/12", "Shift+Enter wraps to the oldest")
        keyClick(testCase.keyReturn)
        compare(s.findBar.count.text, "12/12", "Enter wraps to the newest")
        s.findField.text = ""
        for (const ch of "nothing")
            keyClick(ch)
        tryCompare(s.findBar.count, "text", "None")
        verify(!findChild(s.findBar, "findNext").active)
        keyClick(testCase.keyEscape)
        tryCompare(s.findBar, "visible", false)
        // A thread switch closes find and clears the field.
        s.model.openFind()
        s.findField.text = "message"
        s.model.findTextChanged()
        tryCompare(s.model.findHits, "length", 30)
        open(s, "f2")
        compare(s.model.findOpen, false)
        compare(s.findField.text, "")
    }

    function test_find_scrolls_to_a_distant_hit() {
        const s = make()
        chat.addThread("big", false, 3000)
        open(s, "big")
        tryCompare(s.list, "count", 3000)
        s.model.openFind()
        s.findField.text = "message 17"
        s.model.findTextChanged()
        // The newest hit is current; one step forward wraps to the oldest, message 17.
        tryVerify(() => s.model.findHits.length > 100)
        s.model.findStep(1)
        compare(s.model.findIndex, 0)
        compare(s.model.findHits[0], 17)
        const row = 3000 - 17 - 1
        tryVerify(() => {
            const item = s.list.itemAtIndex(row)
            if (!item)
                return false
            const top = item.mapToItem(s.list, 0, 0).y
            return top >= -1 && top + item.height <= s.list.height + 1
        }, 5000, "the current hit's bubble ends in the viewport")
    }

    // A long thread of rows of unlike heights scrolled to its oldest end, 400 pixels a frame as a
    // fast fling goes, then held there while a message arrives at the newest end: the view stays
    // where the user is and the list builds only the rows around it. (Rows that settled their
    // height after the list placed them threw its estimate of the unbuilt rows off; at the oldest
    // end its fixup then jumped to the newest end and built every row between.)
    function test_oldest_end_holds() {
        const s = make()
        const n = 2000
        chat.addMixedThread("long", n)
        open(s, "long")
        tryCompare(s.list, "count", n)
        tryVerify(() => s.model.listOffset() < 1)
        const list = s.list
        const top = () => list.originY - list.topMargin
        // Rows let go are deleted on the next turn of the event loop: each step waits for that.
        const built = () => list.contentItem.children.length
        let most = 0
        for (let i = 0; i < 3000 && list.contentY > top() + 1; ++i) {
            list.contentY = Math.max(top(), list.contentY - 400)
            waitForRendering(list)
            wait(0)
            most = Math.max(most, built())
        }
        verify(list.contentY <= top() + 1, "reached the oldest end")
        verify(most < 150, "at most a few screens of rows at once, not " + most)
        // Held at the oldest end while rows settle and a message arrives below.
        chat.addMessage("long", "assistant", "the newest answer")
        for (let f = 0; f < 30; ++f) {
            waitForRendering(list)
            wait(0)
            most = Math.max(most, built())
            verify(list.contentY <= top() + 1, "still at the oldest end after " + f + " frames")
        }
        compare(list.count, n + 1)
        verify(list.itemAtIndex(n) !== null, "the oldest row shows")
        verify(list.itemAtIndex(0) === null, "the newest end is not built")
        // And back towards the newest, step by step: each step moves the view by its 400 pixels.
        for (let i = 0; i < 10; ++i) {
            const from = list.contentY
            list.contentY = from + 400
            waitForRendering(list)
            wait(0)
            most = Math.max(most, built())
            verify(Math.abs(list.contentY - (from + 400)) <= 1,
                   "step " + i + " back went from " + from + " to " + list.contentY)
        }
        verify(list.itemAtIndex(0) === null, "the newest end is still not built")
        verify(most < 150, "at most a few screens of rows at once, not " + most)
    }

    function test_items_regenerate_and_controls() {
        const s = make()
        chat.addThread("i1", false, 3)
        open(s, "i1")
        // user, assistant, user: no Regenerate under a user message.
        tryCompare(s.list, "count", 3)
        verify(!findChild(s.list.itemAtIndex(0), "regenerate").visible)
        chat.addMessage("i1", "assistant", "answer")
        tryVerify(() => findChild(s.list.itemAtIndex(0), "regenerate") !== null
                  && findChild(s.list.itemAtIndex(0), "regenerate").visible)
        const last = s.list.itemAtIndex(0)
        compare(last.modelControl, false, "a reply without a model has no model control")
        // Transfers at the bottom, then the typing bubble above them.
        chat.setTransfers("i1", [{ id: "t1", name: "report.pdf", upload: true, total: 2048, done: 512, state: "failed",
                                   error: "Exception: upload refused" },
                                 { id: "t2", name: "photo.png", upload: false, total: 0, done: 4096, state: "running" }])
        chat.setBusy("i1", true)
        tryCompare(s.list, "count", 7)
        waitForRendering(s)
        tryVerify(() => s.list.itemAtIndex(0) && s.list.itemAtIndex(0).kind === "transfer")
        compare(s.list.itemAtIndex(0).transfer.name, "photo.png")
        compare(s.list.itemAtIndex(1).transfer.name, "report.pdf")
        tryCompare(findChild(s.list.itemAtIndex(0), "transferStatus"), "text", "4.0 KB 전송됨")
        const failed = s.list.itemAtIndex(1)
        compare(findChild(failed, "transferStatus").text, "upload refused")
        verify(!findChild(failed, "transferCancel").visible, "a failed card has no close button")
        mouseClick(findChild(failed, "transferRetry"))
        mouseClick(findChild(s.list.itemAtIndex(0), "transferCancel"))
        compare(chat.transferCalls, ["retry t1", "cancel t2"])
        compare(s.list.itemAtIndex(2).kind, "typing")
        verify(!findChild(s.list.itemAtIndex(3), "regenerate").visible, "no Regenerate while a turn runs")
        chat.setBusy("i1", false)
        chat.setTransfers("i1", [])
    }

    // The bubbles paint the mentions of the room on screen; "ask AI" starts a conversation.
    function test_mentions_of_the_room_and_ask_ai() {
        const id = chat.addThread("mentions", true, 2)
        chat.addMember(id, "kim@example.com")
        chat.addMember(id, "lee@example.com")
        chat.addMessage(id, "user", "@lee 확인 부탁해요, and @kim too.")
        const s = make()
        open(s, id)
        shot(s, "chat_pane_mentions_light_en")
        compare(chat.mentionsIn("hi @lee, and @kim. @leo @leeway"), [[3, 7, false], [13, 17, true]])
        tryVerify(() => textShowing(s, "@lee 확인") && !textShowing(s, "@lee 확인").textState.plain)
        // A member added while the room is shown: the texts already shown paint their mentions.
        chat.addMessage(id, "user", "@choi joins later")
        tryVerify(() => textShowing(s, "@choi joins") !== null)
        verify(textShowing(s, "@choi joins").textState.plain)
        chat.addMember(id, "choi@example.com")
        tryVerify(() => !textShowing(s, "@choi joins").textState.plain)
        // A room whose members do not include lee: the bubbles it shows paint no mention of lee.
        const other = chat.addThread("others", true, 0)
        chat.addMember(other, "park@example.com")
        chat.addMessage(other, "user", "@lee is not here")
        open(s, other)
        tryVerify(() => textShowing(s, "@lee is not") && textShowing(s, "@lee is not").textState.plain)
        open(s, id)
        tryVerify(() => textShowing(s, "@lee 확인") && !textShowing(s, "@lee 확인").textState.plain)
        // Another thread on screen: its own roster, none for a one-to-one thread.
        chat.addThread("solo", false, 1)
        open(s, "solo")
        compare(chat.mentionsIn("hi @lee"), [])
        const before = chat.threadCount()
        chat.askAi("   ")
        compare(chat.threadCount(), before)
        chat.askAi("  the quarterly numbers ")
        // A new one-to-one thread whose question is the text.
        tryVerify(() => chat.currentUserTexts().length === 1, 10000)
        compare(chat.currentUserTexts()[0], "다음 내용에 대해 알려줘:\n\nthe quarterly numbers")
        compare(chat.threadCount(), before + 1)
    }

    // A room's AI query collection under way (a client reads it from the room's messages) is
    // stopped by Escape in the composer, as a running turn is.
    function test_escape_stops_a_room_query_under_way() {
        const s = make()
        chat.setHost({ host: "127.0.0.1", name: "Tower" })
        chat.addThread("q1", true, 1)
        open(s, "q1")
        s.input.forceActiveFocus()
        const before = chat.requests.length
        keyClick(Qt.Key_Escape)
        waitForRendering(s)
        compare(chat.requests.length, before, "nothing runs: nothing to stop")
        chat.addKindMessage("q1", "ai_query", "AI 질의: 예산은?")
        waitForRendering(s)
        s.input.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryCompare(chat.requests, "length", before + 1)
        compare(chat.requests[before].method, "POST")
        compare(chat.requests[before].path, "/stop?id=q1")
    }

    function test_a_link_that_fails_to_open_is_told() {
        const s = make()
        chat.addThread("l1", false, 2)
        open(s, "l1")
        tryCompare(s.list, "count", 2)
        tryVerify(() => findChild(s.list.itemAtIndex(0), "messageBubble") !== null)
        compare(s.snackBar.visible, false)
        findChild(s.list.itemAtIndex(0), "messageBubble").linkFailed("Could not open a browser: https://torvane.test/x")
        tryCompare(s.snackBar, "text", "Could not open a browser: https://torvane.test/x")
        compare(s.snackBar.error, true)
    }

    function test_host_banner_and_retry() {
        const s = make()
        chat.addThread("g1", true, 2)
        open(s, "g1")
        compare(s.hostBanner.visible, false)
        chat.setGuest("g1", { hostVid: 5, name: "", down: true, ok: 0 })
        tryCompare(s.hostBanner, "kind", "hostDown")
        compare(findChild(s.hostBanner, "hostBannerTitle").text, "Cannot reach \"the host\"")
        mouseClick(findChild(s.hostBanner, "hostRetry"))
        compare(chat.retried, ["g1"])
        chat.setGuest("g1", { hostVid: 5, name: "Lee's PC", down: true, removed: true })
        tryCompare(findChild(s.hostBanner, "hostBannerTitle"), "text", "You were removed from this room")
        chat.setGuest("g1", { hostVid: 5, name: "Lee's PC" })
        chat.setHost({ vid: 42, name: "Tower" })
        chat.setDevices([{ vid: 42, name: "Tower", seen: 46 }])
        s.pane.appChanged()
        tryCompare(findChild(s.hostBanner, "hostBannerTitle"), "text",
                   "AI host \"Tower\" is offline · last seen just now")
    }

    function test_approvals_reach_the_ai_host() {
        const s = make()
        chat.addThread("a1", false, 2)
        open(s, "a1")
        chat.setApprovals("a1", [{ id: "ap-1", tool: "Bash", subject: "rm -rf build", ruleTitle: "No deletes",
                                   detected: "rm -rf" }])
        const banner = findChild(s, "approvalBanner")
        tryVerify(() => findChild(s, "approvalBanner") !== null)
        // A client of a remote host, then one that only borrows its engine.
        const before = chat.requests.length
        chat.setHost({ host: "127.0.0.1", name: "Tower" })
        mouseClick(findChild(findChild(s, "approvalBanner"), "allowButton"))
        tryCompare(chat.requests, "length", before + 1)
        compare(chat.requests[before].method, "POST")
        compare(chat.requests[before].path, "/approve")
        compare(JSON.parse(chat.requests[before].body), { id: "ap-1", ok: true })
        chat.setHost({ host: "127.0.0.1", name: "Tower", borrowed: true })
        mouseClick(findChild(findChild(s, "approvalBanner"), "denyButton"))
        tryCompare(chat.requests, "length", before + 2)
        compare(JSON.parse(chat.requests[before + 1].body), { id: "ap-1", ok: false })
        // No remote host: the local approval host answers, nothing is posted.
        chat.setHost({})
        mouseClick(findChild(findChild(s, "approvalBanner"), "allowButton"))
        waitForRendering(s)
        compare(chat.requests.length, before + 2)
        chat.setApprovals("a1", [])
        verify(banner === null || !banner.visible || findChild(s, "approvalBanner") === null)
    }

    function test_setup_banner_help_and_dismiss() {
        const s = make()
        chat.addThread("s1", false, 0)
        open(s, "s1")
        chat.failForSetup("s1")
        const banner = findChild(s, "setupBanner")
        tryCompare(banner, "visible", true)
        compare(banner.title, "Claude Code is not installed on this computer.")
        mouseClick(findChild(banner, "setupHelp"))
        compare(chat.opened[chat.opened.length - 1], "https://torvane.test/ai-setup.html")
        compare(s.snackBar.visible, false)
        chat.openFails = true
        mouseClick(findChild(banner, "setupHelp"))
        tryCompare(s.snackBar, "text", "Could not open a browser: https://torvane.test/ai-setup.html")
        mouseClick(findChild(banner, "setupSettings"))
        compare(chat.openedCount("config", 0), 1)
        mouseClick(findChild(banner, "setupDismiss"))
        tryCompare(banner, "visible", false)
        compare(chat.setupHint(), "")
        chat.lowMemory = "메모리 부족 — 남은 메모리 512 MiB"
        chat.addMessage("s1", "user", "x")
        tryCompare(findChild(s, "lowMemoryBanner"), "visible", true)
    }

    function test_drop_two_files() {
        const s = make()
        chat.addThread("d1", false, 2)
        open(s, "d1")
        const a = chat.makeFile("a.txt"), b = chat.makeFile("b.png")
        chat.dragFiles(s, [a, b], 0)
        tryCompare(s, "dragHover", true)
        verify(findChild(s, "dropOverlay").visible)
        shot(s, "chat_drop_light")
        Theme.usePalette("dark")
        waitForRendering(s)
        shot(s, "chat_drop_dark")
        chat.dragFiles(s, [a, b], 1)
        tryCompare(s, "dragHover", false)
        tryCompare(s.model.attachments, "length", 2)
        verify(s.model.attachments[0].endsWith("/a.txt"))
        verify(s.model.attachments[1].endsWith("/b.png"))
    }

    // A change of the app's state brings the chat to the account's AI host at once, not only at the
    // next sync tick.
    function test_app_change_follows_the_accounts_ai_host() {
        const s = make()
        chat.setHost({ host: "100.64.0.9", name: "Old" })
        chat.setDevices([{ vid: 7001, name: "Me" }, { vid: 43, name: "Tower", seen: 3, aiHost: true }])
        compare(chat.remoteHostVid(), "")
        s.pane.appChanged()
        tryVerify(() => chat.remoteHostVid() === "43", 20000, "the chat follows the account's host")
    }

    function test_borrowed_host_withdrawn() {
        const s = make()
        chat.setDevices([{ vid: 1, name: "Me" }, { vid: 55, name: "Lee's PC", seen: 3, shared: true }])
        chat.setHost({ vid: 55, name: "Lee's PC", borrowed: true })
        s.pane.appChanged()
        waitForRendering(s)
        compare(chat.openedCount("config", 0), 0)
        chat.setDevices([{ vid: 1, name: "Me" }])
        s.pane.appChanged()
        tryCompare(s.snackBar, "text", "Lee's PC의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.")
        compare(s.snackBar.showMs, 5000)
        compare(chat.openedCount("config", 0), 1)
        compare(chat.remoteHostVid(), "")
        s.pane.appChanged()
        waitForRendering(s)
        compare(chat.openedCount("config", 0), 1, "the dialog opens once")
    }

    // Every strip at once: mode bar with the live pill, host banner, find bar with hits, date
    // chips, Regenerate (hidden while busy, so shown in its own shot), typing bubble, transfers
    // and the three banners.
    function test_screens() {
        const langs = ["ko", "en", "ja"]
        const palettes = ["light", "dark", "midnight"]
        chat.addThread("shots", false, 6)
        chat.addDays("shots")
        chat.setHost({ vid: 42, name: "Tower" })
        chat.setDevices([{ vid: 42, name: "Tower", seen: 4000 }])
        chat.setApprovals("shots", [{ id: "ap-9", tool: "Bash", subject: "rm -rf build", ruleTitle: "No deletes",
                                      detected: "rm -rf" }])
        chat.lowMemory = "메모리가 부족합니다 — 사용 가능 612 MiB"
        chat.setTransfers("shots", [{ id: "t1", name: "quarterly-report.pdf", upload: true, total: 1000, done: 420,
                                      state: "running" }])
        chat.failForSetup("shots")
        for (const lang of langs) {
            Fixtures.useLanguage(lang)
            for (const palette of palettes) {
                Theme.usePalette(palette)
                const s = make()
                open(s, "shots")
                tryVerify(() => s.pane.setupHint !== "")
                s.model.openFind()
                s.findField.text = "message"
                s.model.findTextChanged()
                tryVerify(() => s.model.findHits.length > 0)
                chat.setBusy("shots", true)
                tryVerify(() => findChild(s.list, "typingBubble") !== null)
                tryVerify(() => s.model.listOffset() < 1)
                waitForRendering(s)
                shot(s, "chat_pane_" + palette + "_" + lang)
                chat.setBusy("shots", false)
                s.destroy()
            }
        }
        // Regenerate and the controls under the last answer.
        Fixtures.useLanguage("en")
        Theme.usePalette("light")
        chat.setHost({})
        chat.setApprovals("shots", [])
        chat.lowMemory = ""
        chat.setTransfers("shots", [])
        const s = make()
        open(s, "shots")
        chat.addMessage("shots", "assistant", "The last answer.")
        tryVerify(() => findChild(s.list.itemAtIndex(0), "regenerate") !== null
                  && findChild(s.list.itemAtIndex(0), "regenerate").visible)
        waitForRendering(s)
        // It arrived as the thread opened, on the way to the newest end: seen there, no pill.
        verify(!findChild(s, "newMessagePill").visible, "a New message pill for a message shown at the newest end")
        shot(s, "chat_pane_regenerate_light_en")
    }

    // ---- the "Where the AI runs" dialog ----

    readonly property var accountDevices: [
        { vid: 7001, name: "Desk" },
        { vid: 7002, name: "Tower", seen: 10, ipv4: "100.64.27.90" },
        { vid: 7003, name: "", seen: 46 },
        { vid: 8101, name: "Lee's Studio", seen: 3, shared: true, aiHost: true }
    ]

    function dialog() {
        const d = createTemporaryObject(dialogComp, testCase)
        waitForRendering(d)
        return d
    }

    function test_dialog_first_tab_and_selection() {
        chat.setDevices(accountDevices)
        chat.setHost({ engine: "codex" })
        let d = dialog()
        compare(d.model.tab, 0)
        compare(d.model.engineId, "codex")
        compare(d.model.applyEnabled, true)
        d.destroy()
        chat.setHost({ vid: 7002, name: "Tower" })
        d = dialog()
        compare(d.model.tab, 1)
        compare(d.model.selectedVid, 7002)
        compare(d.model.devices.rows().map(x => x.vid), [7002, 7003])
        verify(d.model.devices.get(1).online === false)
        compare(d.model.devices.get(1).name, "device-7003")
        d.destroy()
        chat.setHost({ vid: 8101, name: "Lee's Studio", borrowed: true })
        d = dialog()
        compare(d.model.tab, 2)
        compare(d.model.devices.rows().map(x => x.vid), [8101])
        // A tab change drops a selection the new tab does not list; Apply waits for a pick.
        d.model.tab = 1
        compare(d.model.selectedVid, undefined)
        compare(d.model.applyEnabled, false)
        d.model.selectDevice(7002)
        compare(d.model.applyEnabled, true)
        d.destroy()
        chat.setHost({ vid: 99, name: "Gone" })   // not in the list: my devices
        d = dialog()
        compare(d.model.tab, 1)
    }

    function test_dialog_probe_custom_and_help() {
        chat.setDevices(accountDevices)
        const d = dialog()
        // claude and codex are the fake engine on the dialog's PATH; agy is missing.
        tryVerify(() => d.model.engines.count === 4 && d.model.engines.get(2).installed === false)
        compare(d.model.engines.get(0).installed, true)
        compare(d.model.engines.get(1).installed, true)
        compare(d.model.engines.get(2).label, "Antigravity (not installed)")
        compare(d.model.engines.get(3).installed, true, "the custom command always counts as installed")
        d.model.engineId = "antigravity"   // dimmed, still selectable
        compare(d.model.engineId, "antigravity")
        d.model.engineId = "custom"
        tryCompare(d.commandField, "visible", true)
        verify(findChild(d, "noLiveAudit").visible)
        mouseClick(findChild(d, "commandHelp"))
        verify(d.help.visible)
        mouseClick(findChild(d, "helpExample"))
        compare(d.commandField.text, "codex exec --skip-git-repo-check -")
        compare(d.commandField.cursorPosition, d.commandField.text.length)
        verify(!d.help.visible)
        d.model.engineId = "claude"
        tryCompare(d.commandField, "visible", false)
        verify(!findChild(d, "noLiveAudit").visible)
    }

    function test_dialog_apply_and_claim() {
        chat.setDevices(accountDevices)
        chat.setHost({ vid: 7002, name: "Tower" })
        let d = dialog()
        let closed = 0
        d.closed.connect(() => closed += 1)
        // This device with the custom engine: stored trimmed, the remote host forgotten.
        d.model.tab = 0
        d.model.engineId = "custom"
        d.model.command = "  my-ai --flag  "
        d.model.apply()
        tryCompare(chat.settings(), "engine", "custom")
        compare(chat.settings().command, "my-ai --flag")
        compare(chat.settings().vid, undefined)
        tryCompare(d.model, "open", false)
        d.destroy()
        // Another account's host, with the migration notice.
        d = dialog()
        let snack = ""
        d.snack.connect((text, error, ms) => snack = text + "|" + ms)
        d.model.tab = 2
        d.model.selectDevice(8101)
        chat.migration = "이 기기에 있던 대화 3개를 Lee's Studio(으)로 옮겼습니다."
        d.model.apply()
        tryCompare(chat.settings(), "vid", 8101)
        compare(chat.settings().borrowed, true)
        compare(snack, "이 기기에 있던 대화 3개를 Lee's Studio(으)로 옮겼습니다.|5000")
        d.destroy()
        // A device that left the list: Apply does nothing and the dialog stays.
        d = dialog()
        d.model.tab = 1
        d.model.selectDevice(7002)
        chat.setDevices([{ vid: 7001, name: "Desk" }])
        d.model.apply()
        waitForRendering(d)
        compare(d.model.open, true)
        compare(chat.settings().vid, 8101)
        // The claim, failing and succeeding; the row follows the account host.
        d.model.tab = 0
        compare(d.model.accountHostText, "Account default AI host: none (phones auto-pick)")
        chat.claimOk = false
        d.snack.connect((text, error, ms) => snack = text)
        const use = findChild(d, "useThisDevice")
        verify(use.visible)
        waitForRendering(d)
        mouseClick(use)
        tryVerify(() => snack === "Failed — server unreachable or refused.")
        chat.claimOk = true
        d.model.claim()
        tryVerify(() => snack.startsWith("This device is now the account default AI host"))
        compare(chat.claims, 2)
        d.destroy()
        chat.setDevices([{ vid: 7001, name: "Desk", aiHost: true }])
        d = dialog()
        compare(d.model.accountHostText, "Account default AI host: This device")
        verify(!findChild(d, "useThisDevice").visible)
    }

    function test_dialog_shared_host_switches_and_folder() {
        const d = dialog()
        verify(!findChild(d, "allowExecSwitch").visible)
        d.model.togglePublicHost(true)
        tryCompare(chat.settings(), "publicHost", true)
        tryCompare(findChild(d, "allowExecSwitch"), "visible", true)
        compare(d.model.publicHostSubtitle, "Each member gets their own conversations and email folder · 동시 실행 1/3")
        d.model.toggleAllowExec(true)
        tryCompare(chat.settings(), "allowExec", true)
        d.model.togglePublicHost(false)
        tryCompare(findChild(d, "allowExecSwitch"), "visible", false)
        compare(chat.settings().allowExec, true, "the allow switch keeps its value")
        chat.picked = "/srv/members"
        mouseClick(findChild(d, "changeFolder"))
        tryVerify(() => d.model.folderSubtitle.startsWith("/srv/members\n"))
        chat.picked = ""
        d.model.changeFolder()
        waitForRendering(d)
        verify(d.model.folderSubtitle.startsWith("/srv/members\n"), "a cancelled pick changes nothing")
    }

    // Switching tabs keeps the card where it is and never shrinks it; the custom command field
    // and the switches take the palette's colours.
    function test_dialog_keeps_its_place_across_tabs_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_dialog_keeps_its_place_across_tabs(data) {
        chat.setDevices(accountDevices)
        chat.setHost({})
        Fixtures.useLanguage(data.lang)
        Theme.usePalette("dark")
        const d = dialog()
        const card = findChild(d, "configDialog")
        const top = card.y
        let tallest = card.height
        for (const tab of [1, 2, 0, 2]) {
            d.model.tab = tab
            waitForRendering(d)
            compare(card.y, top, "tab " + tab)
            verify(card.height >= tallest, "tab " + tab + ": " + card.height + " < " + tallest)
            tallest = card.height
        }
        d.model.tab = 0
        d.model.engineId = "custom"
        waitForRendering(d)
        const field = findChild(d, "commandField")
        verify(field.visible)
        verify(Fixtures.contrast(field.color, field.palette.base) >= 4.5, field.color + " on " + field.palette.base)
        shot(d, "chat_config_custom_dark_" + data.tag)
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
    }

    function test_dialog_screens() {
        chat.setDevices(accountDevices)
        for (const lang of ["ko", "en"]) {
            Fixtures.useLanguage(lang)
            for (const palette of ["light", "dark"]) {
                Theme.usePalette(palette)
                const cases = [["this", {}], ["mine", { vid: 7002, name: "Tower" }],
                               ["shared", { vid: 8101, name: "Lee's Studio", borrowed: true }]]
                for (const c of cases) {
                    chat.setHost(c[1])
                    const d = dialog()
                    if (c[0] === "this")
                        tryVerify(() => d.model.engines.get(2).installed === false)
                    waitForRendering(d)
                    shot(d, "chat_config_" + c[0] + "_" + palette + "_" + lang)
                    d.destroy()
                }
            }
        }
    }
}
