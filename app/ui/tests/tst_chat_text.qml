import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// Message text offscreen: links open once with the trimmed address, the selection menu in rooms
// and 1:1 chats and what its items do, the other-AI addresses, code blocks and their Copy, link
// preview cards from the program-wide cache; screenshots of a message with every mark.
ScreenTestCase {
    id: testCase
    name: "ChatText"
    width: 560
    height: 720

    readonly property var fakes: Fixtures.get("fakes")

    Component {
        id: textComp
        LinkifiedText {
            width: 420
        }
    }
    Component {
        id: richComp
        RichMessage {
            width: 480
        }
    }
    Component {
        id: cardComp
        LinkPreviewCard {}
    }
    Component {
        id: sceneComp
        Rectangle {
            id: scene
            property alias message: message
            width: 540
            height: column.implicitHeight + 32
            color: Theme.chatBg
            Rectangle {
                x: 16
                y: 16
                width: 508
                height: column.implicitHeight + 20
                radius: 14
                color: Theme.panel
                border.color: Theme.cardBorder
                Column {
                    id: column
                    x: 14
                    y: 10
                    width: 480
                    spacing: 8
                    RichMessage {
                        id: message
                        width: parent.width
                        text: ""
                    }
                    LinkPreviewCard {
                        url: MessageText.firstUrl(message.text)
                    }
                }
            }
        }
    }

    function init() {
        fakes.reset()
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
    }

    function makeText(segment, extra) {
        const props = { segment: segment }
        for (const k in extra)
            props[k] = extra[k]
        const t = createTemporaryObject(textComp, testCase, props)
        waitForRendering(t)
        return t
    }

    // The middle of the shown characters [from, to) of a text edit.
    function spot(edit, from, to) {
        const a = edit.positionToRectangle(from), b = edit.positionToRectangle(to)
        return Qt.point((a.x + b.x) / 2, a.y + a.height / 2)
    }

    function test_link_opens_trimmed_once() {
        const t = makeText("see https://a.example/x. and www.abcd, ok")
        compare(t.textState.linkCount, 2)
        const p = spot(t, 4, 20)
        mouseClick(t, p.x, p.y)
        compare(fakes.opened, ["https://a.example/x"])
        // a second tap within 800 ms opens nothing, later it opens again
        fakes.advance(300)
        const q = spot(t, 29, 37)
        mouseClick(t, q.x, q.y)
        compare(fakes.opened.length, 1)
        fakes.advance(900)
        mouseClick(t, q.x, q.y)
        compare(fakes.opened, ["https://a.example/x", "https://www.abcd"])
        // a press on plain text opens nothing
        fakes.advance(900)
        const r = spot(t, 0, 3)
        mouseClick(t, r.x, r.y)
        compare(fakes.opened.length, 2)
    }

    function test_drag_and_long_press_open_nothing() {
        const t = makeText("https://a.example/longer/path")
        const p = spot(t, 2, 20)
        mousePress(t, p.x, p.y)
        mouseMove(t, p.x + 5, p.y)
        mouseRelease(t, p.x + 5, p.y)
        compare(fakes.opened.length, 0)
        mousePress(t, p.x, p.y)
        fakes.advance(600)
        mouseRelease(t, p.x, p.y)
        compare(fakes.opened.length, 0)
        // a 4-pixel move within 500 ms still opens
        mousePress(t, p.x, p.y)
        fakes.advance(500)
        mouseMove(t, p.x + 4, p.y)
        mouseRelease(t, p.x + 4, p.y)
        compare(fakes.opened, ["https://a.example/longer/path"])
    }

    function test_link_failure_text() {
        fakes.openFails = true
        const t = makeText("go www.abcd")
        const spy = createTemporaryQmlObject("import QtQuick; SignalSpy {}", testCase)
        spy.target = t
        spy.signalName = "linkFailed"
        const p = spot(t, 3, 11)
        mouseClick(t, p.x, p.y)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], "Could not open link: www.abcd")
        compare(fakes.opened, ["https://www.abcd"])
    }

    function menuKinds(t) {
        const kinds = []
        for (const item of t.textState.menuItems(t.selectedText))
            kinds.push(item.kind)
        return kinds
    }

    function test_menu_items_data() {
        const K = SelectionMenuItem
        return [
            { tag: "1:1 with selection", room: "", select: true,
              kinds: [K.Copy, K.Highlight, K.CopyAll, K.AskAi, K.OtherAi] },
            { tag: "room with selection", room: "r1", select: true,
              kinds: [K.Copy, K.Highlight, K.CopyAll, K.QuoteForAi, K.OtherAi] },
            { tag: "1:1 without selection", room: "", select: false, kinds: [K.CopyAll] },
            { tag: "room without selection", room: "r1", select: false, kinds: [K.CopyAll, K.QuoteForAi] },
        ]
    }

    function test_menu_items(data) {
        fakes.room = data.room
        const t = makeText("hello world", { threadId: "t1", messageIndex: 3 })
        if (data.select)
            t.select(6, 11)
        compare(menuKinds(t), data.kinds)
        // a right click shows the same rows
        const p = spot(t, 0, 2)
        mouseClick(t, p.x, p.y, 2)
        const menu = findChild(t, "selectionMenu")
        tryCompare(menu, "opened", true)
        for (const k of data.kinds)
            verify(findChild(menu.contentItem, "menuItem" + k) !== null, "row " + k)
        menu.close()
    }

    function test_touch_long_press_opens_the_menu() {
        fakes.room = "r1"
        const t = makeText("hello world https://a.example/x", { threadId: "t1", messageIndex: 0 })
        const menu = t.selectionMenu()  // made on first use
        const p = spot(t, 7, 10)
        // a short tap shows no menu
        touchEvent(t).press(0, t, p.x, p.y).commit()
        fakes.advance(200)
        touchEvent(t).release(0, t, p.x, p.y).commit()
        fakes.advance(600)
        compare(menu.opened, false)
        // a finger that moves is not a long press (away from the tap: no double tap)
        const m = spot(t, 0, 4)
        touchEvent(t).press(0, t, m.x, m.y).commit()
        touchEvent(t).move(0, t, m.x + 12, m.y).commit()
        waitForRendering(t)  // touch moves reach the item with the next frame
        fakes.advance(600)
        touchEvent(t).release(0, t, m.x + 12, m.y).commit()
        compare(menu.opened, false)
        t.deselect()
        // held still: the word under the finger is selected and the menu opens; the release opens no link
        touchEvent(t).press(0, t, p.x, p.y).commit()
        fakes.advance(500)
        tryCompare(menu, "opened", true)
        compare(t.selectedText, "world")
        touchEvent(t).release(0, t, p.x, p.y).commit()
        compare(fakes.opened.length, 0)
        menu.close()
        const q = spot(t, 14, 24)
        fakes.advance(900)
        touchEvent(t).press(0, t, q.x, q.y).commit()
        fakes.advance(600)
        tryCompare(menu, "opened", true)
        touchEvent(t).release(0, t, q.x, q.y).commit()
        compare(fakes.opened.length, 0)
        menu.close()
    }

    function test_menu_actions() {
        const K = SelectionMenuItem
        fakes.room = "r1"
        const t = makeText("hello world", { threadId: "t1", messageIndex: 3, fullText: "pre hello world",
                                            highlights: ["world"] })
        t.select(6, 11)
        // Copy through the menu itself
        const p = spot(t, 6, 11)
        mouseClick(t, p.x, p.y, 2)
        const menu = findChild(t, "selectionMenu")
        tryCompare(menu, "opened", true)
        waitForRendering(menu.contentItem)
        compare(findChild(findChild(menu.contentItem, "menuItem" + K.Highlight), "label").text, "Unhighlight")
        mouseClick(findChild(menu.contentItem, "menuItem" + K.Copy))
        compare(menu.opened, false)
        compare(fakes.clipboard, "world")

        t.textState.runMenuItem(K.Highlight, " world ")
        t.textState.runMenuItem(K.CopyAll, "")
        compare(fakes.clipboard, "pre hello world")
        t.textState.runMenuItem(K.QuoteForAi, "")
        t.sender = "kimchulsoo@example.com"
        t.textState.runMenuItem(K.QuoteForAi, "")
        t.sender = "me@example.com"
        t.textState.runMenuItem(K.QuoteForAi, "")
        t.fromUser = false
        t.textState.runMenuItem(K.QuoteForAi, "")
        t.botLabel = "kim(PC)"
        t.textState.runMenuItem(K.QuoteForAi, "")
        fakes.room = ""
        t.textState.runMenuItem(K.AskAi, "world")
        compare(fakes.calls, ["highlight|t1|3| world ",
                              "quote|r1|Me|pre hello world|user",
                              "quote|r1|kimchu…|pre hello world|user",
                              "quote|r1|Me|pre hello world|user",
                              "quote|r1|AI|pre hello world|ai",
                              "quote|r1|kim(PC)|pre hello world|ai",
                              "ask|world"])
    }

    function test_other_ai_sheet() {
        const t = makeText("a b&c? 한", {})
        const rows = t.textState.otherAiTargets("a b&c? 한")
        const urls = rows.map(r => r.url)
        compare(rows.map(r => r.label), ["ChatGPT", "Claude", "Copilot", "DeepSeek", "Grok", "Naver Search",
                                         "Google Translate"])
        compare(urls, ["https://chatgpt.com/?q=a+b%26c%3F+%ED%95%9C",
                       "https://claude.ai/new?q=a+b%26c%3F+%ED%95%9C",
                       "https://copilot.microsoft.com/?q=a+b%26c%3F+%ED%95%9C",
                       "https://chat.deepseek.com/",
                       "https://grok.com/?q=a+b%26c%3F+%ED%95%9C",
                       "https://search.naver.com/search.naver?query=a+b%26c%3F+%ED%95%9C",
                       "https://translate.google.com/?sl=auto&tl=ko&op=translate&text=a+b%26c%3F+%ED%95%9C"])
        // the menu's Other AI… opens the sheet with the trimmed selection; a row opens its address
        t.select(0, 3)
        t.textState.runMenuItem(SelectionMenuItem.OtherAi, " a b ")
        const sheet = findChild(t, "otherAiSheet")
        tryCompare(sheet, "opened", true)
        waitForRendering(sheet.contentItem)
        const deepseek = findChild(sheet.contentItem, "target_DeepSeek")
        mouseClick(deepseek)
        tryCompare(sheet, "opened", false)
        compare(fakes.opened, ["https://chat.deepseek.com/"])
        t.textState.runMenuItem(SelectionMenuItem.OtherAi, " a b ")
        tryCompare(sheet, "opened", true)
        waitForRendering(sheet.contentItem)
        mouseClick(findChild(sheet.contentItem, "target_ChatGPT"))
        compare(fakes.opened[1], "https://chatgpt.com/?q=a+b")
    }

    function test_rich_message_pieces() {
        const m = createTemporaryObject(richComp, testCase,
                                        { text: "  intro \n```\nx = 1\n```\n```js\nlet y\n```\n outro  " })
        waitForRendering(m)
        const kinds = []
        for (let i = 0; i < m.children.length; ++i) {
            const piece = m.children[i]
            if (piece.modelData !== undefined)
                kinds.push(piece.modelData.code ? "code:" + piece.modelData.language : "text:" + piece.modelData.text)
        }
        compare(kinds, ["text:intro", "code:", "code:js", "text:outro"])
        const labels = []
        for (let i = 0; i < m.children.length; ++i) {
            const l = findChild(m.children[i], "language")
            if (l)
                labels.push(l.text)
        }
        compare(labels, ["code", "js"])
    }

    function test_code_copy_two_seconds() {
        const m = createTemporaryObject(richComp, testCase, { text: "```py\nprint(1)\n```" })
        waitForRendering(m)
        const button = findChild(m, "copyButton")
        const label = findChild(m, "copyLabel")
        compare(label.text, "Copy")
        mouseClick(button)
        compare(fakes.clipboard, "print(1)")
        compare(label.text, "Copied")
        fakes.advance(1000)
        mouseClick(button)
        fakes.advance(1500)
        compare(label.text, "Copied")
        fakes.advance(500)
        compare(label.text, "Copy")
    }

    function test_preview_cards() {
        const a = createTemporaryObject(cardComp, testCase, { url: "https://news.example/article" })
        tryCompare(a, "visible", true)
        compare(findChild(a, "title").text, "Hangul, kana and Han in one line: the layout report")
        compare(findChild(a, "host").text, "news.example")
        tryCompare(findChild(a, "picture"), "visible", true)
        // a second card of the address finds the lookup done; one fetch per address
        const b = createTemporaryObject(cardComp, testCase, { url: "https://news.example/article", y: 200 })
        compare(b.visible, true)
        compare(fakes.fetches("https://news.example/article"), 1)
        compare(fakes.fetches("https://news.example/pic.png"), 1)
        mouseClick(b)
        compare(fakes.opened, ["https://news.example/article"])
        // an address without a card stays empty, and is not asked again
        const c = createTemporaryObject(cardComp, testCase, { url: "https://nothing.example/" })
        wait(0)
        compare(c.visible, false)
        compare(c.height, 0)
        createTemporaryObject(cardComp, testCase, { url: "https://nothing.example/" })
        compare(fakes.fetches("https://nothing.example/"), 1)
    }

    function test_screens_data() {
        const texts = {
            ko: "**굵게** 쓴 말과 `inline code`, 링크 https://news.example/article 그리고 @Kim 님과 @you 확인 부탁해요. " +
                "형광펜 문구와 찾기 단어가 보여요.\n```python\nprint(\"안녕하세요\")\n```\n끝.",
            en: "Some **bold** words and `inline code`, a link https://news.example/article for @Kim and @you. " +
                "A highlighted phrase and the find word.\n```python\nprint(\"hello\")\n```\nThe end.",
            ja: "**太字**と `inline code`、リンク https://news.example/article を @Kim さんと @you へ。" +
                "ハイライトの文と検索語が見えます。\n```python\nprint(\"こんにちは\")\n```\nおわり。"
        }
        const marks = {
            ko: { hl: ["형광펜 문구"], find: ["찾기"] },
            en: { hl: ["highlighted phrase"], find: ["find"] },
            ja: { hl: ["ハイライトの文"], find: ["検索語"] }
        }
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang, text: texts[lang],
                            hl: marks[lang].hl, find: marks[lang].find })
        return rows
    }

    function test_screens(data) {
        Theme.usePalette(data.palette)
        verify(Fixtures.useLanguage(data.lang))
        const s = createTemporaryObject(sceneComp, testCase)
        s.message.highlights = data.hl
        s.message.findTerms = data.find
        s.message.text = data.text
        const card = findChild(s, "title")
        tryCompare(card, "text", "Hangul, kana and Han in one line: the layout report")
        waitForRendering(s)
        wait(50)
        shot(s, "chat_text_" + data.tag)
        compare(findChild(s, "copyLabel").text, MessageText.copyText())
    }
}
