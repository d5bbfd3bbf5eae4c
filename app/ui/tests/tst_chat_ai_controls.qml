import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// The composer's AI controls offscreen over a real chat service: the model sheet per engine
// with its picks and notices, the room's AI switch, the attach sheet with the file dialog, the
// upload approval dialog over a real gate, the guest-room bars with the delete question, the
// app's one query prompt across two sections, the proposal card; screenshots of each.
ScreenTestCase {
    id: testCase
    name: "ChatAiControls"
    width: 760
    height: 900

    readonly property var chat: Fixtures.get("chat")

    Component {
        id: sectionComp
        ChatSection {
            width: 740
            height: 880
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        chat.engine = "claude"
        chat.setupPending = false
        chat.recording = false
        chat.dialogAnswer = ["cancel"]
        chat.clearAsks()
        chat.resetCalls()
        chat.select("")
    }

    function make() {
        const s = createTemporaryObject(sectionComp, testCase)
        waitForRendering(s)
        return s
    }

    function open(s, id) {
        chat.select(id)
        tryCompare(s.model, "threadId", id)
        waitForRendering(s)
    }

    function childrenNamed(item, name) {
        let out = []
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            if (c.objectName === name && c.visible)
                out.push(c)
            out = out.concat(childrenNamed(c, name))
        }
        return out
    }

    function modelRows(s) {
        return childrenNamed(s.overlays.modelSheet, "modelRow")
    }

    function tileIds(s) {
        return s.ai.attachTiles.rows().map(t => t.tileId)
    }

    // ---- the model sheet ----

    function test_modelSheet_rows_data() {
        return [
            { tag: "claude idle", engine: "claude", model: "auto", auto: "sonnet", running: false,
              header: "Model for the next turn", chosen: 4, footnote: "",
              labels: ["fable", "opus", "sonnet", "haiku", "auto"],
              notes: ["fable pinned: the largest model", "opus pinned: the auto ceiling", "sonnet pinned: never raised",
                      "haiku pinned: never raised", "auto: starts on sonnet, raised up to opus when needed"] },
            { tag: "claude auto on opus, answering", engine: "claude", model: "auto", auto: "opus", running: true,
              header: "Answering now · room setting: auto", chosen: 4,
              footnote: "Your pick is pinned to this room. Choose \"auto\" to go back.",
              labels: ["fable", "opus", "sonnet", "haiku", "auto"],
              notes: ["re-run now", "re-run now", "next turn", "next turn", "next turn"] },
            { tag: "claude auto without a record counts sonnet", engine: "claude", model: "auto", auto: "gpt-x",
              running: true, header: "Answering now · room setting: auto", chosen: 4,
              labels: ["fable", "opus", "sonnet", "haiku", "auto"],
              notes: ["re-run now", "re-run now", "re-run now", "next turn", "next turn"] },
            { tag: "claude pinned opus, answering", engine: "claude", model: "opus", auto: "opus", running: true,
              header: "Answering now · room setting: opus", chosen: 1,
              labels: ["fable", "opus", "sonnet", "haiku", "auto"],
              notes: ["re-run now", "answering now", "next turn", "next turn", "next turn"] },
            { tag: "codex idle", engine: "codex", model: "high", auto: "sonnet", running: false,
              header: "Model for the next turn", chosen: 1,
              labels: ["xhigh", "high", "medium", "low", "auto"],
              notes: ["reasoning effort xhigh (model stays the CLI default)",
                      "reasoning effort high (model stays the CLI default)",
                      "reasoning effort medium (model stays the CLI default)",
                      "reasoning effort low (model stays the CLI default)", "auto: the CLI default reasoning effort"] },
            { tag: "antigravity auto, answering", engine: "antigravity", model: "auto", auto: "sonnet", running: true,
              header: "Answering now · room setting: auto", chosen: 5,
              labels: ["pro-high", "pro-low", "flash-high", "flash-mid", "flash-low", "auto"],
              notes: ["re-run now", "re-run now", "re-run now", "re-run now", "next turn", "next turn"] },
            { tag: "ko", lang: "ko", engine: "claude", model: "auto", auto: "opus", running: true,
              header: "지금 답하는 모델 · 방 설정: 자동", chosen: 4,
              footnote: "고른 급은 이 방에 고정됩니다. 자동으로 되돌리려면 「자동」.",
              labels: ["fable", "opus", "sonnet", "haiku", "자동"],
              notes: ["지금 바꿔 다시 받기", "지금 바꿔 다시 받기", "다음 턴부터", "다음 턴부터", "다음 턴부터"] },
        ]
    }

    function test_modelSheet_rows(data) {
        if (data.lang)
            Fixtures.useLanguage(data.lang)
        chat.engine = data.engine
        const id = "m-" + data.tag.replace(/ /g, "-")
        chat.addChat(id, data.model, data.auto)
        const s = make()
        open(s, id)
        s.ai.openModelSheet(data.running)
        tryCompare(s.overlays.modelSheet, "visible", true)
        compare(findChild(s.overlays.modelSheet, "modelSheetHeader").text, data.header)
        const rows = modelRows(s)
        compare(rows.map(r => findChild(r, "modelLabel").text), data.labels)
        compare(rows.map(r => r.note), data.notes)
        compare(rows.map(r => r.chosen).indexOf(true), data.chosen)
        if (data.footnote !== undefined)
            compare(findChild(s.overlays.modelSheet, "modelSheetFootnote").text, data.footnote)
        if (data.engine === "claude" && data.chosen === 4) {
            // The top tier in the notice ink, the next in the success ink, auto in the secondary text.
            verify(Qt.colorEqual(rows[0].ink, Theme.noticeInk))
            verify(Qt.colorEqual(rows[1].ink, Theme.successInk))
            verify(Qt.colorEqual(rows[2].ink, Theme.accentInk))
            verify(Qt.colorEqual(rows[4].ink, Theme.textPrimary))
        }
        if (data.chosen === 1)
            verify(Qt.colorEqual(rows[4].ink, Theme.textSecondary))
    }

    function test_modelSheet_pick_data() {
        return [
            { tag: "higher while answering re-runs now", model: "auto", auto: "opus", running: true, row: 0,
              call: "switch %1 fable typing-icon",
              notice: "Stopping this answer and re-running on fable · room pinned to fable", ms: 3000 },
            { tag: "the answering pin changes nothing", model: "opus", auto: "opus", running: true, row: 1 },
            { tag: "lower while answering applies next turn", model: "auto", auto: "opus", running: true, row: 3,
              call: "set %1 haiku typing-icon",
              notice: "haiku applies from the next turn (this answer continues)", ms: 2000 },
            { tag: "auto while answering", model: "opus", auto: "opus", running: true, row: 4,
              call: "set %1 auto typing-icon", notice: "From the next turn: auto", ms: 2000 },
            { tag: "codex high while idle", engine: "codex", model: "auto", auto: "sonnet", running: false, row: 1,
              call: "set %1 high composer", notice: "From the next turn: high", ms: 2000 },
            { tag: "ko switch", lang: "ko", model: "auto", auto: "sonnet", running: true, row: 1,
              call: "switch %1 opus typing-icon",
              notice: "지금 답을 끊고 opus로 다시 받습니다 · 이 방 모델을 opus로 고정", ms: 3000 },
        ]
    }

    function test_modelSheet_pick(data) {
        if (data.lang)
            Fixtures.useLanguage(data.lang)
        chat.engine = data.engine || "claude"
        const id = "p-" + data.tag.replace(/ /g, "-")
        chat.addChat(id, data.model, data.auto)
        const s = make()
        open(s, id)
        if (data.running) {
            s.ai.openModelSheet(true)
        } else {
            // Idle, the sheet opens from the attach sheet's Model tile.
            mouseClick(findChild(s, "rightButton"))
            tryCompare(s.overlays.attachSheet, "visible", true)
            waitForRendering(s)
            mouseClick(findChild(s.overlays.attachSheet, "attachTile_model").children[0])
        }
        tryCompare(s.overlays.modelSheet, "visible", true)
        waitForRendering(s)
        mouseClick(modelRows(s)[data.row])
        compare(s.overlays.modelSheet.visible, false)
        if (!data.call) {
            compare(chat.calls, [])
            compare(s.snackBar.visible, false)
            return
        }
        compare(chat.calls, [data.call.arg(id)])
        compare(s.snackBar.text, data.notice)
        compare(s.snackBar.showMs, data.ms)
    }

    function test_modelSheet_from_the_typing_bubble() {
        chat.addChat("tb", "auto", "sonnet")
        const s = make()
        open(s, "tb")
        chat.setBusy("tb", true)
        const icon = () => findChild(s.list, "typingModel")
        tryVerify(() => icon() !== null && icon().visible)
        waitForRendering(s)
        mouseClick(icon())
        tryCompare(s.overlays.modelSheet, "visible", true)
        compare(findChild(s.overlays.modelSheet, "modelSheetHeader").text, "Answering now · room setting: auto")
        s.ai.closeModelSheet()
        chat.setBusy("tb", false)
    }

    function test_modelSheet_not_offered_data() {
        return [{ tag: "gemini", engine: "gemini", guest: false }, { tag: "custom", engine: "custom", guest: false },
                { tag: "guest room", engine: "claude", guest: true }]
    }

    function test_modelSheet_not_offered(data) {
        chat.engine = data.engine
        const id = "n-" + data.tag.replace(/ /g, "-")
        chat.addRoom(id, "Room", 1, data.guest)
        const s = make()
        open(s, id)
        compare(s.ai.modelPickerAvailable, false)
        s.ai.openModelSheet(true)
        compare(s.overlays.modelSheet.visible, false)
        s.ai.openAttachSheet()
        compare(tileIds(s), ["gallery", "file", "record"])
    }

    // ---- the AI switch ----

    function test_aiSwitch_defaults_data() {
        return [{ tag: "one member", members: 1, guest: false, on: true },
                { tag: "several members", members: 3, guest: false, on: false },
                { tag: "guest room", members: 1, guest: true, on: false }]
    }

    function test_aiSwitch_defaults(data) {
        const id = "s-" + data.tag.replace(/ /g, "-")
        chat.addRoom(id, "Room", data.members, data.guest)
        const s = make()
        open(s, id)
        const sw = findChild(s, "aiSwitch")
        verify(sw.visible)
        compare(sw.on, data.on)
        compare(sw.tip, data.on ? "My AI is on — it replies to every message you send (turn off for people-only)"
                                : "People-only — tap to have your AI reply")
        // A tap stores the opposite, saved in the chat configuration before the switch follows.
        mouseClick(sw)
        tryCompare(sw, "on", !data.on)
        compare(chat.assist(id), !data.on)
        verify(JSON.parse(chat.configFile()).aiAssistRooms[id] === !data.on)
    }

    function test_aiSwitch_quote_and_setup() {
        chat.addRoom("q1", "Room", 3, false)
        chat.setAssist("q1", false)
        const s = make()
        open(s, "q1")
        const sw = findChild(s, "aiSwitch")
        compare(sw.on, false)
        chat.addQuote("q1")
        tryCompare(sw, "on", true)
        // The tap stores the opposite of the stored setting, not of what shows.
        mouseClick(sw)
        tryVerify(() => chat.assist("q1") === true)
        chat.setAssist("q1", false)
        chat.clearQuotes("q1")
        tryCompare(sw, "on", false)
        // While the set-up banner shows: dimmed, inert, pointing at the settings.
        chat.setupPending = true
        chat.notify()
        tryCompare(sw, "opacity", 0.22)
        compare(sw.tip, "Your AI engine is off — set an AI host in settings")
        mouseClick(sw)
        wait(0)
        compare(chat.assist("q1"), false)
    }

    // ---- the attach sheet ----

    function test_attachSheet_tiles_data() {
        return [{ tag: "all", recording: false, tiles: ["gallery", "file", "model", "record"] },
                { tag: "recording", recording: true, tiles: ["gallery", "file", "model"] }]
    }

    function test_attachSheet_tiles(data) {
        chat.recording = data.recording
        chat.addChat("t-" + data.tag, "auto", "sonnet")
        const s = make()
        open(s, "t-" + data.tag)
        mouseClick(findChild(s, "rightButton"))
        tryCompare(s.overlays.attachSheet, "visible", true)
        waitForRendering(s)
        compare(tileIds(s), data.tiles)
        compare(findChild(s.overlays.attachSheet, "attachTile_file").children[1].text, "File")
        if (!data.recording) {
            mouseClick(findChild(s.overlays.attachSheet, "attachTile_record").children[0])
            compare(s.overlays.attachSheet.visible, false)
            compare(chat.calls, ["record"])
        }
    }

    function test_attachSheet_dialog() {
        chat.addChat("f1", "auto", "sonnet")
        const s = make()
        open(s, "f1")
        s.model.attach([chat.filePath("first.txt")])
        // Cancelled: nothing added, the draft not claimed.
        chat.clearDraftOwner()
        chat.dialogAnswer = ["cancel"]
        s.ai.attachOption("file")
        tryCompare(chat, "calls", ["dialog files"])
        wait(0)
        compare(s.model.attachments.length, 1)
        verify(!chat.draftOwnedBy(s.model))
        // Three files, appended in the dialog's order.
        chat.dialogAnswer = ["c.pdf", "a.png", "b.txt"]
        s.ai.attachOption("file")
        tryCompare(s.model.attachments, "length", 4)
        compare(s.model.attachments.map(p => p.replace(chat.fileDir(), "")), ["first.txt", "c.pdf", "a.png", "b.txt"])
        verify(chat.draftOwnedBy(s.model))
        // The gallery's failure shows in red; the file dialog's shows nothing.
        chat.dialogAnswer = "fail:no media access"
        s.ai.attachOption("gallery")
        tryCompare(s.snackBar, "text", "no media access")
        compare(s.snackBar.error, true)
        s.snackBar.text = ""
        s.ai.attachOption("file")
        tryCompare(chat, "calls", ["dialog files", "dialog files", "dialog media", "dialog files"])
        wait(0)
        compare(s.snackBar.text, "")
        compare(s.model.attachments.length, 4)
    }

    function test_looksLikeImage_data() {
        return [{ tag: "Photo.JPEG", image: true }, { tag: "scan.webp", image: true }, { tag: "a.gif", image: true },
                { tag: "b.BMP", image: true }, { tag: "archive.png.zip", image: false }, { tag: "png", image: false },
                { tag: "image", image: false }]
    }

    function test_looksLikeImage(data) {
        const s = make()
        compare(s.ai.looksLikeImage(data.tag), data.image)
    }

    // ---- the upload approval dialog ----

    function test_uploadApproval() {
        const s = make()
        chat.requestUpload("u1", "holiday.mov", 157286400, "Lee's PC", "Trip")
        chat.requestUpload("u2", "dump.bin", 2048, "", "")
        tryCompare(s.overlays.approvalDialog, "visible", true)
        waitForRendering(s)
        let cards = childrenNamed(s.overlays.approvalDialog, "approvalCard")
        compare(cards.length, 2)
        compare(findChild(s.overlays.approvalDialog, "approvalDialog").title, "첨부 업로드 승인 (2건)")
        compare(findChild(cards[0], "cardDetail").text, "150 MB · Lee's PC · Trip")
        compare(findChild(cards[0], "cardReasons").text, "100MB 초과 · 1시간 누적 500MB 초과")
        compare(findChild(cards[1], "cardDetail").text, "2.0 KB")
        // Allow one of two: one card left, the count 1.
        mouseClick(findChild(cards[0], "allowButton"))
        tryCompare(chat, "calls", ["gate u1 yes"])
        tryCompare(findChild(s.overlays.approvalDialog, "approvalDialog"), "title", "첨부 업로드 승인 (1건)")
        compare(childrenNamed(s.overlays.approvalDialog, "approvalCard").length, 1)
        // A late request joins the open dialog; 전체 허용 answers both and it closes.
        chat.requestUpload("u3", "late.zip", 209715200, "Tab", "")
        tryCompare(findChild(s.overlays.approvalDialog, "approvalDialog"), "title", "첨부 업로드 승인 (2건)")
        compare(childrenNamed(s.overlays.approvalDialog, "approvalCard").length, 2)
        mouseClick(findChild(s.overlays.approvalDialog, "action1"))
        tryCompare(chat, "calls", ["gate u1 yes", "gate u2 yes", "gate u3 yes"])
        tryCompare(s.overlays.approvalDialog, "visible", false)
        // Answering the last one closes it, and a tap outside does not.
        chat.requestUpload("u4", "big.iso", 157286400, "", "")
        tryCompare(s.overlays.approvalDialog, "visible", true)
        waitForRendering(s)
        mouseClick(s.overlays.approvalDialog, 5, 5)
        verify(s.overlays.approvalDialog.visible)
        mouseClick(findChild(childrenNamed(s.overlays.approvalDialog, "approvalCard")[0], "refuseButton"))
        tryCompare(s.overlays.approvalDialog, "visible", false)
        compare(chat.calls[3], "gate u4 no")
        // Two sections each show the one list; an answer in one closes both.
        const other = make()
        other.z = -1
        chat.requestUpload("u5", "again.iso", 157286400, "", "")
        tryCompare(s.overlays.approvalDialog, "visible", true)
        tryCompare(other.overlays.approvalDialog, "visible", true)
        other.ai.decide("u5", true)
        tryCompare(s.overlays.approvalDialog, "visible", false)
        tryCompare(other.overlays.approvalDialog, "visible", false)
        compare(chat.calls[4], "gate u5 yes")
    }

    // ---- the guest-room bars ----

    function test_guestRoomBars() {
        chat.addRoom("g1", "Lee's room", 2, true)
        chat.addRoom("g2", "", 2, true)
        const s = make()
        open(s, "g1")
        compare(s.guestBar.visible, false)
        chat.setGuestMarks("g1", true, false)
        tryCompare(s.guestBar, "kind", "hostDown")
        compare(findChild(s, "composer").visible, false)
        compare(findChild(s.guestBar, "guestBarText").text, "The host is offline — you cannot send")
        mouseClick(findChild(s.guestBar, "guestRetry"))
        compare(chat.calls, ["retry g1"])
        // Removed wins over down.
        chat.setGuestMarks("g1", true, true)
        tryCompare(s.guestBar, "kind", "removed")
        verify(findChild(s.guestBar, "guestDeleteRoom").visible)
        verify(!findChild(s.guestBar, "guestRetry").visible)
        mouseClick(findChild(s.guestBar, "guestDeleteRoom"))
        tryCompare(s.overlays.deletePrompt, "visible", true)
        compare(s.overlays.deletePrompt.title, "Delete room")
        compare(s.overlays.deletePrompt.body,
                "Deletes \"Lee's room\" from this device. The messages left here go with it and cannot be restored.")
        mouseClick(findChild(s.overlays.deletePrompt, "action0"))
        tryCompare(s.overlays.deletePrompt, "visible", false)
        wait(0)
        verify(chat.hasThread("g1"))
        mouseClick(findChild(s.guestBar, "guestDeleteRoom"))
        tryCompare(s.overlays.deletePrompt, "visible", true)
        mouseClick(findChild(s.overlays.deletePrompt, "action1"))
        tryVerify(() => !chat.hasThread("g1"))
        // The host is back: the composer returns.
        open(s, "g2")
        chat.setGuestMarks("g2", false, true)
        mouseClick(findChild(s.guestBar, "guestDeleteRoom"))
        tryCompare(s.overlays.deletePrompt, "visible", true)
        verify(s.overlays.deletePrompt.body.indexOf("\"this room\"") >= 0)
        mouseClick(s.overlays.deletePrompt, 5, 5)
        tryCompare(s.overlays.deletePrompt, "visible", false)
        chat.setGuestMarks("g2", false, false)
        tryCompare(findChild(s, "composer"), "visible", true)
    }

    // ---- the query prompt ----

    function test_queryPrompt_one_for_the_app() {
        chat.addRoom("r1", "Room", 3, false)
        const a = make()
        const b = make()
        b.z = -1  // under the first one; it takes the taps once that one is hidden
        open(a, "r1")
        chat.addAsk("k1", "lee.minji@example.com", "x".repeat(401), false)
        chat.addAsk("k2", "", "Run the build", true)
        const shown = () => [a, b].filter(s => s.overlays.queryPrompt.visible)
        tryCompare(a.overlays.queryPrompt, "visible", true)
        compare(shown().length, 1)
        compare(a.overlays.queryPrompt.title, "lee.mi…'s AI sent a query. Answer with my AI?")
        compare(findChild(a.overlays.queryPrompt, "promptBody").text, "x".repeat(400) + "…")
        compare(findChild(a.overlays.queryPrompt, "promptNote").text,
                "Answering uses your own engine and subscription. Change auto / ask / off under the room's Manage sheet.")
        // A tap outside does not close it; No declines, and the next ask follows at once.
        mouseClick(a.overlays.queryPrompt, 5, 5)
        verify(a.overlays.queryPrompt.visible)
        mouseClick(findChild(a.overlays.queryPrompt, "action0"))
        compare(chat.calls, ["ask k1 no"])
        tryCompare(a.overlays.queryPrompt, "title",
                   "?'s AI sent an order. Answer with my AI? (this device is not a bot — it cannot execute)")
        compare(shown().length, 1)
        // The other section answers nothing it does not show.
        b.ai.answerAsk(true)
        compare(chat.calls, ["ask k1 no"])
        mouseClick(findChild(a.overlays.queryPrompt, "action1"))
        compare(chat.calls, ["ask k1 no", "ask k2 yes"])
        tryCompare(a.overlays.queryPrompt, "visible", false)
        compare(shown().length, 0)
        // An ask that left the list while its prompt stood is not answered again.
        chat.addAsk("k3", "park@example.com", "Status?", false)
        tryCompare(a.overlays.queryPrompt, "visible", true)
        chat.dropAsk("k3")
        mouseClick(findChild(a.overlays.queryPrompt, "action1"))
        wait(0)
        compare(chat.calls, ["ask k1 no", "ask k2 yes"])
        // With the first section hidden, the other one shows the prompt.
        a.visible = false
        chat.addAsk("k4", "park@example.com", "Again?", false)
        tryCompare(b.overlays.queryPrompt, "visible", true)
        compare(a.overlays.queryPrompt.visible, false)
        mouseClick(findChild(b.overlays.queryPrompt, "action0"))
        compare(chat.calls, ["ask k1 no", "ask k2 yes", "ask k4 no"])
    }

    // ---- the proposal card ----

    function test_proposalCard() {
        chat.addRoom("pr", "Room", 3, false)
        const s = make()
        open(s, "pr")
        compare(s.proposalCard.visible, false)
        chat.now = 1772453100
        chat.propose("pr", "Ask everyone for the release date", false, [], chat.now - 300)
        tryCompare(s.proposalCard, "visible", true)
        compare(findChild(s.proposalCard, "proposalHeading").text, "Your AI wants to ask the room’s other AIs")
        compare(findChild(s.proposalCard, "proposalTargets").text, "To: every AI in the room")
        // At 301 s it is gone.
        chat.now = 1772453101
        chat.notify()
        tryCompare(s.proposalCard, "visible", false)
        // An order with targets; Send answers it as shown.
        chat.propose("pr", "Build and test", true, ["Lee's AI", "Park's AI"], chat.now)
        tryCompare(findChild(s.proposalCard, "proposalTargets"), "text", "To: Lee's AI, Park's AI")
        compare(findChild(s.proposalCard, "proposalHeading").text,
                "Your AI wants to give the room’s other AIs an order")
        mouseClick(findChild(s.proposalCard, "proposalSend"))
        compare(chat.calls, ["proposal pr Build and test yes"])
        // A newer one replaces it on the card; Cancel answers the one shown.
        chat.propose("pr", "Only Lee", true, ["Lee's AI"], chat.now + 1)
        tryCompare(findChild(s.proposalCard, "proposalText"), "text", "Only Lee")
        mouseClick(findChild(s.proposalCard, "proposalCancel"))
        compare(chat.calls[1], "proposal pr Only Lee no")
    }

    // ---- screenshots ----

    function test_screenshots_data() {
        let out = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en"])
                out.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return out
    }

    function test_screenshots(data) {
        Theme.usePalette(data.palette)
        Fixtures.useLanguage(data.lang)
        const suffix = "_" + data.palette + "_" + data.lang
        chat.addChat("shot-" + suffix, "auto", "opus")
        chat.addRoom("room-" + suffix, "Design review", 3, false)
        chat.addRoom("guest-" + suffix, "Lee's room", 2, true)
        const s = make()
        open(s, "shot-" + suffix)
        s.ai.openModelSheet(true)
        waitForRendering(s)
        shot(s, "chat_modelsheet" + suffix)
        s.ai.closeModelSheet()
        s.ai.openAttachSheet()
        waitForRendering(s)
        shot(s, "chat_attachsheet" + suffix)
        s.ai.closeAttachSheet()
        chat.requestUpload("su1" + suffix, "holiday-video-2026-final-cut.mov", 157286400, "Lee's PC", "Trip")
        chat.requestUpload("su2" + suffix, "dump.bin", 734003200, "", "")
        tryCompare(s.overlays.approvalDialog, "visible", true)
        waitForRendering(s)
        shot(s, "chat_approval" + suffix)
        s.ai.decideAll(false)
        tryCompare(s.overlays.approvalDialog, "visible", false)
        open(s, "guest-" + suffix)
        chat.setGuestMarks("guest-" + suffix, true, false)
        tryCompare(s.guestBar, "visible", true)
        waitForRendering(s)
        shot(s, "chat_guestbars" + suffix)
        open(s, "room-" + suffix)
        chat.propose("room-" + suffix, "What release date did each team commit to? Please answer with the date and the owner.",
                     true, ["Lee's AI"], chat.now)
        tryCompare(s.proposalCard, "visible", true)
        waitForRendering(s)
        shot(s, "chat_proposal" + suffix)
        chat.addAsk("sq" + suffix, "lee.minji@example.com", "Can you summarise yesterday's meeting notes for the room?", false)
        tryCompare(s.overlays.queryPrompt, "visible", true)
        waitForRendering(s)
        shot(s, "chat_query" + suffix)
        s.ai.answerAsk(false)
    }
}
