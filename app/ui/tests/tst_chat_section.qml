import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// The chat section offscreen over a real chat service: sending with Enter and the right
// button, Shift+Enter, Escape, drafts per thread and between two sections, input-method
// compositions, pasting files and images, the "New message" pill, mentions, quotes and find;
// screenshots of the composer and of the pane without a thread.
ScreenTestCase {
    id: testCase
    name: "ChatSection"
    width: 1440
    height: 720

    readonly property var chat: Fixtures.get("chat")
    // Keys and modifiers qmllint 6.4 does not know by name.
    readonly property int keyReturn: 0x01000004
    readonly property int keyBackspace: 0x01000003
    readonly property int ctrl: 0x04000000
    readonly property int shift: 0x02000000
    readonly property int keyUp: 0x01000013
    readonly property int keyDown: 0x01000015
    readonly property int keyTab: 0x01000001
    readonly property int keyEscape: 0x01000000
    readonly property int keyEnter: 0x01000005

    Component {
        id: sectionComp
        ChatSection {
            width: 700
            height: 700
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        chat.resetDrafts()
        chat.select("")
    }

    function make(x) {
        const s = createTemporaryObject(sectionComp, testCase, { x: x || 0 })
        waitForRendering(s)
        return s
    }

    function open(s, id) {
        chat.select(id)
        tryCompare(s.model, "threadId", id)
        waitForRendering(s)
    }

    function type(s, text) {
        s.input.forceActiveFocus()
        for (const ch of text)
            keyClick(ch)
    }

    function test_send_blank_attachment_and_quotes() {
        const s = make()
        chat.addThread("s1", true, 0)
        open(s, "s1")
        type(s, "   ")
        compare(s.model.sendMode, false, "blanks keep the attach button")
        keyClick(testCase.keyReturn)
        compare(chat.messages("s1").length, 0)
        // blank text with an attachment goes out with an empty text
        const file = chat.makeFile("report.pdf")
        s.model.attach([file])
        compare(s.model.sendMode, true)
        keyClick(testCase.keyReturn)
        tryCompare(chat.messages("s1"), "length", 1)
        compare(chat.messages("s1")[0].text, "")
        compare(chat.messages("s1")[0].attachments, [file])
        compare(s.input.text, "")
        compare(s.model.attachments.length, 0)
        verify(chat.draft("s1") === undefined)
        // quotes alone make Send and travel with an empty text
        chat.addQuote("s1", "AI", "the plan", true)
        tryCompare(s.model, "sendMode", true)
        compare(s.model.quoteChips.count, 1)
        mouseClick(s.sendButton)
        tryCompare(chat.messages("s1"), "length", 2)
        compare(chat.messages("s1")[1].quotes, 1)
        compare(chat.quoteCount("s1"), 0)
        tryCompare(s.model, "sendMode", false)
    }

    function test_shift_enter_replaces_the_selection() {
        const s = make()
        chat.addThread("e1", false, 0)
        open(s, "e1")
        type(s, "hello world")
        s.input.select(6, 11)
        keyClick(testCase.keyReturn, testCase.shift)
        compare(s.input.text, "hello \n")
        compare(s.input.cursorPosition, 7)
        compare(chat.messages("e1").length, 0)
        keyClick(testCase.keyEnter)
        tryCompare(chat.messages("e1"), "length", 1)
        compare(chat.messages("e1")[0].text, "hello")
        compare(s.input.text, "")
        verify(s.input.activeFocus, "Enter gives the field the focus again")
    }

    function test_escape() {
        const s = make()
        chat.addThread("x1", false, 0)
        open(s, "x1")
        s.input.forceActiveFocus()
        keyClick(testCase.keyEscape)
        verify(!chat.logs.join("\n").includes("⏹(x1)"), "nothing running: nothing stopped")
        chat.setBusy("x1", true)
        keyClick(testCase.keyEscape)
        compare(chat.isBusy("x1"), false)
        verify(chat.logs.join("\n").includes("§6bm.3 ⏹(x1)"))
        // with the picker open, Escape only closes it
        chat.addThread("x2", true, 0)
        open(s, "x2")
        chat.setBusy("x2", true)
        type(s, "@")
        tryVerify(() => s.model.mentionItems.length > 0)
        keyClick(testCase.keyEscape)
        compare(s.model.mentionItems.length, 0)
        compare(chat.isBusy("x2"), true)
        keyClick(testCase.keyEscape)
        compare(chat.isBusy("x2"), false)
        // a pending AI query in the room also counts as running
        chat.queryPending = true
        keyClick(testCase.keyEscape)
        verify(chat.logs.join("\n").split("⏹(x2)").length === 3)
        chat.queryPending = false
    }

    function test_send_in_busy_room_follows_the_store() {
        const s = make()
        chat.addThread("b1", true, 0)
        open(s, "b1")
        chat.setBusy("b1", true)
        // the AI is off: a plain message leaves the turn running and is stored
        type(s, "plain")
        keyClick(testCase.keyReturn)
        tryCompare(chat.messages("b1"), "length", 1)
        compare(chat.isBusy("b1"), true)
        // a mentioned bot makes the store want the AI: the turn is stopped first, nothing is lost
        type(s, "@Desk hi")
        compare(s.model.mentionItems.length, 0)
        keyClick(testCase.keyReturn)
        tryCompare(chat.messages("b1"), "length", 2)
        compare(chat.messages("b1")[1].text, "@Desk hi")
        compare(chat.isBusy("b1"), false)
        // the AI switched on: a 1:1-like stop before any message
        chat.setAiOn("b1", true)
        chat.setBusy("b1", true)
        type(s, "again")
        keyClick(testCase.keyReturn)
        tryCompare(chat.messages("b1"), "length", 3)
        compare(chat.isBusy("b1"), false)
    }

    function test_drafts_follow_the_thread_through_a_composition() {
        const s = make()
        chat.addThread("d1", false, 0)
        chat.addThread("d2", false, 0)
        chat.setDraft("d2", "draft of B", [])
        open(s, "d1")
        type(s, "draft A")
        const file = chat.makeFile("a.png")
        s.model.attach([file])
        chat.preedit(s.input, "가")
        compare(s.input.preeditText, "가")
        chat.select("d2")
        tryCompare(s.input, "text", "draft of B")
        compare(s.model.attachments.length, 0)
        compare(chat.draft("d1").text, "draft A")
        compare(chat.draft("d1").paths, [file])
        chat.select("d1")
        tryCompare(s.input, "text", "draft A")
        compare(s.model.attachments, [file])
        compare(s.input.cursorPosition, 7)
        // an emptied composer removes the thread's draft
        s.input.forceActiveFocus()
        s.input.selectAll()
        keyClick(testCase.keyBackspace)
        s.model.removeAttachment(0)
        tryVerify(() => chat.draft("d1") === undefined)
    }

    function test_two_sections_share_one_owner() {
        const a = make(0), b = make(720)
        chat.addThread("t1", false, 0)
        open(a, "t1")
        tryCompare(b.model, "threadId", "t1")
        type(a, "shared")
        tryCompare(a.model, "draftOwner", true)
        tryVerify(() => chat.draft("t1") !== undefined && chat.draft("t1").text === "shared")
        compare(b.input.text, "", "the mirror follows at the next notification")
        chat.notify()
        tryCompare(b.input, "text", "shared")
        compare(b.model.draftOwner, false)
        // focusing the other's field makes it the owner at the next store change
        b.input.forceActiveFocus()
        chat.notify()
        tryCompare(b.model, "draftOwner", true)
        compare(a.model.draftOwner, false)
        keyClick("!")
        chat.notify()
        tryCompare(a.input, "text", "shared!")
    }

    function test_notification_during_a_composition() {
        const a = make(0), b = make(720)
        chat.addThread("p1", false, 2)
        open(a, "p1")
        tryCompare(b.model, "threadId", "p1")
        type(b, "other")
        tryVerify(() => chat.draft("p1") !== undefined)
        type(a, "abc")
        chat.preedit(a.input, "하")
        const rows = a.model.itemCount
        chat.addMessage("p1", "assistant", "arrives while composing")
        waitForRendering(a)
        compare(a.input.text, "abc")
        compare(a.input.preeditText, "하")
        compare(a.model.itemCount, rows, "no rebuild while composing")
        // the commit leaves the caret inside the committed text; it goes to the end next frame
        chat.commit(a.input, "한글", 1)
        compare(a.input.text, "abc한글")
        tryCompare(a.input, "cursorPosition", 5)
        tryCompare(a.model, "itemCount", rows + 1)
        // a caret the user puts inside unchanged text stays
        a.input.cursorPosition = 1
        waitForRendering(a)
        waitForRendering(a)
        compare(a.input.cursorPosition, 1)
    }

    function test_paste_files_and_images() {
        const s = make()
        chat.addThread("v1", false, 0)
        open(s, "v1")
        s.input.forceActiveFocus()
        const f1 = chat.makeFile("notes.txt"), f2 = chat.makeFile("photo.jpg")
        chat.clipFiles([f1, f2])
        keyClick("v", testCase.ctrl)
        compare(s.model.attachments, [f1, f2])
        compare(s.input.text, "", "a file list is not pasted as text")
        compare(s.model.attachmentChips.rows().map(c => c.label), ["notes.txt", "photo.jpg"])
        compare(s.model.attachmentChips.rows().map(c => c.image), [false, true])
        const images = [
            ["image/png", "89504e470d0a1a0a0000000d49484452", "png"],
            ["image/jpeg", "ffd8ffe000104a464946", "jpg"],
            ["image/webp", "52494646240000005745425056503820", "webp"],
            ["image/webp", "52494646240000005741564556503820", "png"]
        ]
        for (const [mime, hex, ext] of images) {
            chat.clipImage(mime, hex)
            keyClick("v", testCase.ctrl)
            const path = s.model.attachments[s.model.attachments.length - 1]
            verify(new RegExp("/chat_paste/pelsune_paste_\\d+\\." + ext + "$").test(path), path)
            verify(chat.ownerOnly(path), path)
        }
        compare(s.model.attachments.length, 6)
        compare(s.input.text, "")
        // plain text pastes as text
        chat.clipText("plain words")
        keyClick("v", testCase.ctrl)
        compare(s.input.text, "plain words")
        compare(s.model.attachments.length, 6)
        verify(chat.draft("v1").paths.length === 6)
    }

    // Drags the list toward older messages until it stands at least `px` from its newest end.
    function scrollUp(s, px, step) {
        for (let i = 0; i < 40 && s.model.listOffset() < px; ++i) {
            mouseDrag(s.list, 300, 60, 0, step, Qt.LeftButton, Qt.NoModifier, 5)
            s.list.cancelFlick()
            tryCompare(s.list, "moving", false)
        }
        waitForRendering(s)
        return s.model.listOffset()
    }

    function test_pill_and_following_the_newest() {
        const s = make()
        chat.addThread("l1", false, 60)
        open(s, "l1")
        tryCompare(s.list, "count", 60)
        tryVerify(() => s.model.listOffset() < 1)
        // 500 up: the list stays, the pill appears
        const before = scrollUp(s, 500, 300)
        verify(before >= 500, before)
        chat.addMessage("l1", "assistant", "new one")
        tryCompare(s.model, "unseenBelow", true)
        verify(s.pill.visible)
        verify(s.model.listOffset() >= before, s.model.listOffset())
        mouseClick(s.pill)
        tryVerify(() => s.model.listOffset() < 1)
        compare(s.pill.visible, false)
        // 100 up: the list animates to the newest end
        const near = scrollUp(s, 80, 70)
        verify(near >= 80 && near < 120, near)
        chat.addMessage("l1", "user", "another")
        tryVerify(() => s.model.listOffset() < 1)
        compare(s.model.unseenBelow, false)
    }

    function test_mentions() {
        const s = make()
        chat.addThread("m1", true, 2)
        open(s, "m1")
        type(s, "@")
        tryCompare(s.model.mentionItems, "length", 5)
        compare(s.model.mentionItems.map(m => m.bot), [false, false, false, true, true])
        compare(s.model.mentionItems[0].tagText, "me")
        compare(s.model.mentionItems[3].tagText, "my AI")
        compare(s.model.mentionItems[4].tagText, "my AI relays")
        verify(s.picker.visible)
        type(s, "ELP")
        compare(s.model.mentionItems.map(m => m.label), ["Helper"])
        keyClick(testCase.keyBackspace)
        keyClick(testCase.keyBackspace)
        keyClick(testCase.keyBackspace)
        compare(s.model.mentionItems.length, 5)
        keyClick(testCase.keyUp)
        compare(s.model.mentionIndex, 4)
        keyClick(testCase.keyDown)
        compare(s.model.mentionIndex, 0)
        keyClick(testCase.keyDown)
        keyClick(testCase.keyTab)
        verify(s.input.text.endsWith(" ") && s.input.text.startsWith("@"), s.input.text)
        compare(s.input.cursorPosition, s.input.text.length)
        compare(s.model.mentionItems.length, 0)
        compare(chat.messages("m1").length, 2, "picking sends nothing")
        // after a letter: no picker; a 1:1 chat never shows one
        type(s, "a@")
        compare(s.model.mentionItems.length, 0)
        chat.addThread("m2", false, 0)
        open(s, "m2")
        type(s, "@")
        compare(s.model.mentionItems.length, 0)
    }

    function test_find() {
        const s = make()
        chat.addThread("f1", false, 6)
        chat.addMessage("f1", "user", "the quarterly numbers", ["/home/kim/budget.pdf"])
        chat.addMessage("f1", "system", "quarterly budget")
        open(s, "f1")
        mouseClick(findChild(s, "findButton"))
        compare(s.model.findOpen, true)
        tryVerify(() => s.findField.activeFocus)
        for (const ch of "Quarterly budget")
            keyClick(ch)
        tryCompare(s.model.findHits, "length", 1)
        compare(s.model.findHits[0], 6)
        compare(s.model.findIndex, 0)
        compare(s.model.cacheBuffer, 200000)
        // a new hit does not move the current one
        chat.addMessage("f1", "assistant", "budget for the quarterly plan")
        tryCompare(s.model.findHits, "length", 2)
        compare(s.model.findIndex, 0)
        s.model.findStep(1)
        compare(s.model.findIndex, 1)
        s.model.findStep(1)
        compare(s.model.findIndex, 0)
        // another thread closes find and empties its field
        chat.addThread("f2", false, 1)
        chat.select("f2")
        tryCompare(s.model, "findOpen", false)
        compare(s.findField.text, "")
        compare(s.model.findHits.length, 0)
    }

    function test_quote_chips_delete() {
        const s = make()
        chat.addThread("q1", true, 1)
        open(s, "q1")
        chat.addQuote("q1", "Me", "first\nline", false)
        chat.addQuote("q1", "AI", "second", true)
        tryCompare(s.model.quoteChips, "count", 2)
        compare(s.model.quoteChips.get(0).label, "Me: first line")
        const chips = findChild(s, "quoteChips")
        waitForRendering(s)
        mouseClick(findChild(chips.children[0], "chipDelete"))
        tryCompare(s.model.quoteChips, "count", 1)
        compare(chat.quoteCount("q1"), 1)
        compare(s.model.quoteChips.get(0).label, "AI: second")
    }

    // The first message text under `item` (a LinkifiedText), or null.
    function firstText(item) {
        if (!item || !item.children)
            return null
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            if (c.textState !== undefined && c.segment !== undefined)
                return c
            const inner = firstText(c)
            if (inner)
                return inner
        }
        return null
    }

    function test_message_text_reaches_the_store() {
        const s = make()
        chat.addThread("h1", true, 1)
        open(s, "h1")
        tryVerify(() => firstText(s.list.contentItem) !== null)
        const t = firstText(s.list.contentItem)
        compare(t.segment, "message 0")
        t.select(0, 7)
        // Highlight is kept on the message; Quote for AI becomes a chip of this composer
        t.textState.runMenuItem(SelectionMenuItem.Highlight, t.selectedText)
        tryCompare(chat.messages("h1")[0], "highlights", ["message"])
        t.textState.runMenuItem(SelectionMenuItem.QuoteForAi, "")
        tryCompare(s.model.quoteChips, "count", 1)
        compare(s.model.quoteChips.get(0).label, "Me: message 0")
        compare(s.model.sendMode, true)
        // outside a room nothing is quoted
        chat.addThread("h2", false, 1)
        open(s, "h2")
        tryVerify(() => firstText(s.list.contentItem) !== null)
        firstText(s.list.contentItem).textState.runMenuItem(SelectionMenuItem.QuoteForAi, "")
        compare(chat.quoteCount("h2"), 0)
    }

    // Each copy from a bubble's menu shows "Copied" for one second.
    function test_bubble_menu_copy_shows_the_snack() {
        const s = make()
        chat.addThread("cp", false, 0)
        chat.addMessage("cp", "user", "see https://a.example and https://b.example")
        open(s, "cp")
        tryVerify(() => findChild(s.list.contentItem, "messageBubble") !== null)
        const b = findChild(s.list.contentItem, "messageBubble")
        waitForRendering(b)
        for (const i of [0, 1]) {
            s.snackBar.show("", false, 1)
            mouseClick(b.frame, 10, 10, 2 /* right button */)
            tryCompare(b.menu, "opened", true)
            b.menu.itemAt(i).triggered()
            tryCompare(s.snackBar, "text", "Copied")
            compare(s.snackBar.error, false)
            compare(s.snackBar.showMs, 1000)
            verify(s.snackBar.visible)
            waitForRendering(s)
            shot(s, "chat_copied_snack_" + i)
            tryCompare(b.menu, "opened", false)
        }
        tryCompare(s.snackBar, "visible", false)
    }

    function test_screens_data() {
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }

    function test_screens(data) {
        Theme.usePalette(data.palette)
        Fixtures.useLanguage(data.lang)
        const id = "shot_" + data.tag
        chat.addThread(id, true, 5)
        const s = make()
        open(s, id)
        chat.addQuote(id, "AI", "The plan has three steps; the second one\nneeds the budget", true)
        chat.addQuote(id, "Me", "그 문서 좀 봐 줘요", false)
        s.model.attach([chat.makeFile("layout.png"), chat.makeFile("quarterly report.pdf")])
        type(s, "Let's ask ")
        type(s, "@")
        tryVerify(() => s.model.mentionItems.length > 0)
        waitForRendering(s)
        shot(s, "chat_composer_" + data.tag)
        s.input.text = ""
        chat.resetDrafts()
    }

    function test_empty_screens_data() {
        return [{ tag: "ko" }, { tag: "en" }, { tag: "ja" }]
    }

    function test_empty_screens(data) {
        Fixtures.useLanguage(data.tag)
        const s = make()
        chat.select("")
        tryCompare(s.model, "hasThread", false)
        verify(findChild(s, "startPlaceholder").visible)
        compare(findChild(s, "composer").visible, false)
        waitForRendering(s)
        shot(s, "chat_empty_" + data.tag)
    }
}
