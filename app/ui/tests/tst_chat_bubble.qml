import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// Message bubbles offscreen: the drawing choice in the scene, the menu's copying, folding a
// process, the action log's title, the guide button; screenshots of a thread of every kind.
ScreenTestCase {
    id: testCase
    name: "ChatBubble"
    width: 960
    height: 1400

    readonly property var fakes: Fixtures.get("fakes")

    // 2026-03-02 14:05 UTC
    readonly property int t0: 1772460300

    function thread() {
        return [
            { role: "system", text: "방이 만들어졌습니다 · Room created", ts: t0 },
            { role: "system", text: "⚠ 호스트에 연결하지 못했습니다 · host unreachable", ts: t0 },
            { role: "user", text: "[pelsune 자동] 빌드 끝 로그: exit 0\n자세한 출력", ts: t0 },
            { role: "assistant", text: "⚠️ 백그라운드 작업 실패: exit 2\nmake: *** [all] Error 2", ts: t0 },
            { role: "user", text: "Can you check the layout? https://news.example/article", ts: t0 },
            { role: "user", text: "그 문서 좀 봐 줘요.", sender: "kim@example.com", ts: t0 + 60 },
            { role: "user", text: "Summarise the plan", kind: "ai_order", sender: "kim@example.com",
              tg: ["Bot A", "Bot B"], ts: t0 + 120 },
            { role: "assistant", text: "Anyone seen the release notes?", kind: "ai_query",
              sender: "lee@example.com", ts: t0 + 130 },
            { role: "assistant", text: "The plan has three steps; see `plan.md`.", bot: "Bot A", badge: "Claude",
              kind: "ai_order_reply", prt: false, mdr: "claude-opus",
              mk: { basis: "a §2", decisions: ["#4"], conflicts: ["#1"], todos: 2, opens: 1 },
              actions: [{ tool: "Read", detail: "plan.md" }, { tool: "Grep", detail: "release" },
                        { tool: "Edit", detail: "notes.md" }, { tool: "Bash", detail: "make -j4 && ./run\ttests" },
                        { tool: "WebFetch", detail: "https://docs.example/a" }, { tool: "Task", detail: "sub-agent" }],
              mdl: "opus", mdf: "sonnet", mdw: "The change spans many files", jdg: "작업", ga: "open_settings", gal: "Open settings", ts: t0 + 200 },
            { role: "assistant", text: "No basis for that.", mk: { noBasis: true }, ts: t0 + 210, mds: true,
              mdl: "fable", mdw: "needs deep reasoning", mdt: true, jdg: "간단질문" },
            { role: "assistant", text: "Short answer.", mdl: "haiku", jdg: "간단질문", ts: t0 + 220 },
            { role: "user", text: "queued one", ts: t0 + 300, queued: true },
            { role: "user", text: "hidden", kind: "model_redo", ts: t0 + 310 },
            { role: "assistant", text: "", ts: t0 + 320 }
        ]
    }

    Component {
        id: bubbleComp
        MessageBubble {
            width: 560
        }
    }

    Component {
        id: sceneComp
        Rectangle {
            id: scene
            property var messages: []
            property real bubbleWidth: 560
            property alias column: column
            width: bubbleWidth + 40
            height: column.implicitHeight + 32
            color: Theme.chatBg
            Column {
                id: column
                x: 20
                y: 16
                spacing: 8
                Repeater {
                    model: scene.messages
                    onItemAdded: (i, item) => item.width = Qt.binding(() => scene.bubbleWidth)
                    MessageBubble {
                        required property var modelData
                        required property int index
                        message: modelData
                        messageIndex: index
                        threadId: "room-1"
                    }
                }
            }
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        fakes.reset()
    }

    function test_drawing_choice() {
        const rows = [
            { m: { role: "system", text: "hi" }, drawing: "notice" },
            { m: { role: "user", text: "[pelsune 자동] x" }, drawing: "process" },
            { m: { role: "user", text: "x", kind: "judge_redo" }, drawing: "nothing" },
            { m: { role: "assistant", text: "", attachments: ["a.png"] }, drawing: "nothing" },
            { m: { role: "assistant", text: "", actions: [{ tool: "Bash", detail: "ls" }] }, drawing: "bubble" }
        ]
        for (const r of rows) {
            const b = createTemporaryObject(bubbleComp, testCase, { message: r.m })
            compare(b.bubble.drawing, r.drawing, JSON.stringify(r.m))
            if (r.drawing === "nothing")
                compare(b.implicitHeight, 0)
            else
                verify(b.implicitHeight > 0)
        }
    }

    function test_sides_and_border() {
        const own = createTemporaryObject(bubbleComp, testCase, { message: { role: "user", text: "mine", ts: t0 } })
        const other = createTemporaryObject(bubbleComp, testCase,
                                            { message: { role: "user", text: "theirs", sender: "kim@example.com" } })
        waitForRendering(own)
        verify(own.frame.x > 0)
        compare(other.frame.x, 0)
        compare(own.bubble.borderWidth, 0)
        compare(own.shows.senderName, undefined)
        compare(other.bubble.senderName, "kim")
        own.currentHit = true
        compare(own.bubble.borderWidth, 1.6)
        compare(own.bubble.borderColor, Theme.brandOrange)
    }

    function test_menu_copies() {
        const b = createTemporaryObject(bubbleComp, testCase,
                                        { message: { role: "user", text: "two \u0007links https://a.example and https://b.example" } })
        compare(b.bubble.menuItems.length, 2)
        compare(b.bubble.menuItems[1].label, "Copy all 2 links")
        compare(b.bubble.choose("links"), "Copied")
        compare(fakes.clipboard, "https://a.example\nhttps://b.example")
        compare(b.bubble.choose("copy"), "Copied")
        compare(fakes.clipboard, "two links https://a.example and https://b.example")
        // A secondary click opens the menu; choosing an item copies.
        waitForRendering(b)
        let copied = ""
        b.copied.connect(t => copied = t)
        fakes.reset()
        mouseClick(b.frame, 10, 10, 2 /* right button */)
        tryCompare(b.menu, "opened", true)
        compare(b.menu.count, 2)
        b.menu.itemAt(1).triggered()
        compare(copied, "Copied")
        compare(fakes.clipboard, "https://a.example\nhttps://b.example")
    }

    function test_no_menu_on_attachment_only() {
        const b = createTemporaryObject(bubbleComp, testCase,
                                        { message: { role: "user", text: "", attachments: ["/tmp/x.png"], ts: t0 } })
        compare(b.bubble.drawing, "bubble")
        compare(b.hasMenu, false)
        waitForRendering(b)
        mouseClick(b.frame, 10, 10, 2 /* right button */)
        compare(b.menu.opened, false)
        compare(b.bubble.menuItems.length, 0)
    }

    function test_fold_and_log() {
        const p = createTemporaryObject(bubbleComp, testCase,
                                        { message: { role: "assistant", text: "✅ 백그라운드 작업 끝\n둘째 줄" } })
        waitForRendering(p)
        const h = p.implicitHeight
        mouseClick(p, 20, 10)
        tryVerify(() => p.implicitHeight > h)
        mouseClick(p, 20, 10)
        tryVerify(() => p.implicitHeight === h)

        const withSteps = createTemporaryObject(bubbleComp, testCase, { message: {
            role: "assistant", text: "done", actions: [{ tool: "Read", detail: "a.txt" }] } })
        compare(withSteps.bubble.actionLogTitle, "What the AI did · 1")
        const none = createTemporaryObject(bubbleComp, testCase, { message: { role: "assistant", text: "x", mdl: "m1" } })
        compare(none.bubble.actionLogTitle, "What the AI did · none")
        compare(none.bubble.model, "m1")
    }

    // A row the message list keeps for another message draws that message as a bubble made for it
    // would: one bubble takes the thread's messages in turn and back (parts added, dropped and
    // kept, texts written in place), each drawn against a fresh bubble of the same message.
    function test_kept_bubble_draws_as_made() {
        const messages = thread()
        const kept = createTemporaryObject(bubbleComp, testCase, { width: 440, message: messages[0] })
        const order = messages.map((m, i) => i).concat(messages.map((m, i) => messages.length - 1 - i))
        for (const i of order) {
            kept.message = messages[i]
            kept.messageIndex = i
            const fresh = createTemporaryObject(bubbleComp, testCase,
                                                { x: 470, width: 440, message: messages[i], messageIndex: i })
            tryVerify(() => kept.implicitHeight === fresh.implicitHeight && kept.frame.width === fresh.frame.width,
                      5000, "message " + i + ": the kept bubble's size settles to a fresh one's")
            compare(kept.bubble.drawing, fresh.bubble.drawing, "message " + i)
            if (fresh.implicitHeight === 0)
                continue
            if (fresh.bubble.drawing === "bubble") {
                // The outline is its frame's geometry and colours; what it holds, pixel for pixel
                // (its antialiased edge may differ by a shade, drawn from another path before).
                compare(kept.frame.x, fresh.frame.x, "message " + i)
                compare(kept.frame.height, fresh.frame.height, "message " + i)
                compare(kept.bubble.background, fresh.bubble.background, "message " + i)
                verify(grabImage(findChild(kept, "stack")).equals(grabImage(findChild(fresh, "stack"))),
                       "message " + i + ": the kept bubble's parts draw as a fresh one's")
            } else {
                verify(grabImage(kept).equals(grabImage(fresh)), "message " + i + " draws as in a fresh bubble")
            }
            fresh.destroy()
        }
    }

    // Let go by the list, a bubble folds its steps and closes its menu.
    function test_let_go_folds() {
        const messages = thread()
        const b = createTemporaryObject(bubbleComp, testCase, { message: messages[8] })
        waitForRendering(b)
        const title = findChild(b, "logTitle")
        verify(title !== null, "the reply shows its steps' title")
        const log = title.parent.parent
        log.expanded = true
        b.showMenu(10, 10)
        tryCompare(b.menu, "opened", true)
        b.letGo()
        compare(log.expanded, false)
        tryCompare(b.menu, "visible", false)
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

    function test_log_chips() {
        const b = createTemporaryObject(bubbleComp, testCase, { message: {
            role: "assistant", text: "x", mdl: "fable", mdf: "fable", jdg: "간단질문", mdw: "deep", mdt: true } })
        waitForRendering(b)
        const log = findChild(b, "logTitle")
        const judge = findChild(b, "judgeChip")
        const model = findChild(b, "modelChip")
        verify(judge.visible && model.visible)
        compare(b.bubble.startModel, "")  // answered on the model it started from
        compare(b.bubble.modelChip.text, "fable")
        compare(b.bubble.modelChip.ink, Theme.noticeInk)
        compare(b.bubble.modelChip.outline, Theme.cardBorder)
        compare(b.bubble.reasonText, "fable suggested: deep")
        // No steps: the title does not react to taps.
        const h = b.implicitHeight
        mouseClick(log, 5, 5)
        wait(0)
        compare(b.implicitHeight, h)

        const models = [], judges = []
        b.modelControlRequested.connect(() => models.push(1))
        b.judgeControlRequested.connect(() => judges.push(1))
        mouseClick(model, 5, 5)
        mouseClick(judge, 5, 5)
        compare(models.length + judges.length, 0)  // no controls offered: taps do nothing
        b.modelControl = true
        b.judgeControl = true
        compare(b.bubble.modelChip.outline, Theme.accent)
        compare(b.bubble.judgeChip.text, "Quick question · as task ↻")
        waitForRendering(b)
        mouseClick(model, 5, 5)
        mouseClick(judge, 5, 5)
        compare(models.length, 1)
        compare(judges.length, 1)

        const steps = createTemporaryObject(bubbleComp, testCase, { message: {
            role: "assistant", text: "done", actions: [{ tool: "Bash", detail: "ls" }, { tool: "Odd", detail: "?" }] } })
        compare(steps.bubble.actions.map(a => a.icon), ["terminal", "wrench"])
        waitForRendering(steps)
        const folded = steps.implicitHeight
        mouseClick(findChild(steps, "logTitle"), 5, 5)
        tryVerify(() => steps.implicitHeight > folded)

        // The unfolded log of a raised task, for the screenshot.
        Theme.usePalette("light")
        const full = createTemporaryObject(sceneComp, testCase, { messages: [thread()[8]] })
        waitForRendering(full)
        const reply = full.column.children[0]
        reply.judgeControl = true
        reply.modelControl = true
        mouseClick(findChild(reply, "logTitle"), 5, 5)
        waitForRendering(full)
        shot(full, "chat_action_log_light_en")
    }

    function test_guide_button() {
        const b = createTemporaryObject(bubbleComp, testCase, { message: {
            role: "assistant", text: "Set it up", ga: "open_settings" } })
        compare(b.bubble.guideLabel, "open_settings")
        b.bubble.pressGuide()
        compare(fakes.guides, ["open_settings"])
    }

    function test_screens_data() {
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            for (const lang of ["ko", "en"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }

    function test_screens(data) {
        Theme.usePalette(data.palette)
        verify(Fixtures.useLanguage(data.lang))
        const s = createTemporaryObject(sceneComp, testCase, { messages: thread() })
        waitForRendering(s)
        shot(s, "chat_bubbles_" + data.tag)
    }

    // What the app writes itself reads in the window's language, also after a switch; a message
    // of no such kind keeps its stored text.
    function test_app_events_in_the_readers_language_data() {
        return [
            { tag: "bot_en", lang: "en", m: { role: "system", kind: "bot_added", kva: ["user10", "vm-2"],
                                                text: "user10 さんがボットを追加しました — vm-2" },
              text: "user10 added a bot — vm-2", after: "zh", afterText: "user10 添加了机器人 — vm-2" },
            { tag: "bot_removed_ja", lang: "ja", m: { role: "system", kind: "bot_removed", kva: ["kim", "pc"],
                                                       text: "kim removed a bot — pc" },
              text: "kim さんがボットを削除しました — pc", after: "en", afterText: "kim removed a bot — pc" },
            { tag: "intro_zh", lang: "zh", m: { role: "assistant", kind: "room_intro",
                                                 text: "This is a project — where conversation accumulates into assets 📁" },
              text: "这里是项目 — 对话在这里沉淀为资产 📁", after: "ja", afterText: "ここはプロジェクト — 会話が資産として積み上がる部屋です 📁" },
            { tag: "missing_ja", lang: "ja", m: { role: "system", kind: "setup_needed",
                                                   kva: ["engine_missing", "Claude Code", "claude", "claude"],
                                                   text: "ℹ️ Claude Code CLI (`claude`) is not installed on this computer" },
              text: "ℹ️ このコンピュータに Claude Code CLI (`claude`) がないため、対話を実行できません。",
              after: "en", afterText: "ℹ️ Claude Code CLI (`claude`) is not installed on this computer, so the chat cannot run." },
            { tag: "stored", lang: "en", m: { role: "system", text: "방이 만들어졌습니다" },
              text: "방이 만들어졌습니다", after: "ja", afterText: "방이 만들어졌습니다" }
        ]
    }
    function test_app_events_in_the_readers_language(data) {
        verify(Fixtures.useLanguage(data.lang))
        const b = createTemporaryObject(bubbleComp, testCase, { message: data.m })
        verify(b.bubble.cleanedText.startsWith(data.text), b.bubble.cleanedText)
        // A language switch builds the window's pages anew.
        verify(Fixtures.useLanguage(data.after))
        const again = createTemporaryObject(bubbleComp, testCase, { message: data.m })
        verify(again.bubble.cleanedText.startsWith(data.afterText), again.bubble.cleanedText)
    }

    function test_app_events_screens_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_app_events_screens(data) {
        verify(Fixtures.useLanguage(data.lang))
        const s = createTemporaryObject(sceneComp, testCase, { messages: [
            { role: "assistant", kind: "room_intro", kva: ["named"], text: "여기는 프로젝트예요", ts: t0 },
            { role: "system", kind: "bot_added", kva: ["user10", "vm-2"], text: "user10 님이 봇을 추가했습니다 — vm-2", ts: t0 },
            { role: "system", kind: "setup_needed", kva: ["engine_missing", "Claude Code", "claude", "claude"],
              text: "ℹ️ 이 컴퓨터에 Claude Code CLI가 없어", ts: t0 + 60 }] })
        waitForRendering(s)
        shot(s, "chat_app_events_" + data.tag)
    }

    function test_wide_font() {
        const s = createTemporaryObject(sceneComp, testCase, { bubbleWidth: 900, messages: [
            { role: "assistant", text: "A long reply that runs on and on so that the bubble reaches its widest; "
                                       + "at chat font 1.5 the bubble may grow to 780 pixels before it wraps the text. "
                                       + "More words follow here to fill the line.", bot: "Bot A", ts: t0 }] })
        const b = s.column.children[0]
        b.fontScale = 1.5
        waitForRendering(s)
        compare(b.frame.width, 780)
        shot(s, "chat_bubbles_font150")
    }

    Component {
        id: attachComp
        AttachmentView { threadId: "room-1" }
    }

    function test_attachment_view() {
        const d = fakes.dir
        const col = createTemporaryObject(sceneComp, testCase, { messages: [] })
        const rows = [
            // an own message's picture shows; another device's message naming it does not
            { a: d + "/pic.png", vid: 7, picture: true, local: true },
            { a: d + "/pic.png", vid: 9, picture: false, local: false },
            // a corrupt picture stands as the underlined row
            { a: d + "/bad.PNG".replace("PNG", "png"), vid: 7, picture: false, local: true },
            { a: "/host/report.pdf", vid: 9, picture: false, local: false }
        ]
        const views = []
        for (const r of rows) {
            const v = createTemporaryObject(attachComp, col.column, { attachment: r.a, originVid: r.vid })
            views.push(v)
            compare(findChild(v, "attachmentPicture").visible, r.picture, r.a + " " + r.vid)
            compare(findChild(v, "attachmentName").font.underline, r.local, r.a + " " + r.vid)
        }
        waitForRendering(col)
        shot(col, "chat_attachments_light_en")

        // A downloaded file becomes a link; it opens only on the next tap.
        const pdf = views[3]
        mouseClick(findChild(pdf, "attachmentRow"))
        tryCompare(fakes, "fetched", ["/host/report.pdf"])
        tryCompare(findChild(pdf, "attachmentName").font, "underline", true)
        compare(fakes.opened, [])
        mouseClick(findChild(pdf, "attachmentRow"))
        compare(fakes.opened, [d + "/report.pdf"])
        compare(fakes.fetched.length, 1)

        // A downloaded picture shows inline and is not opened.
        const pic = createTemporaryObject(attachComp, col.column, { attachment: "/host/pic.png", originVid: 9 })
        mouseClick(findChild(pic, "attachmentRow"))
        tryCompare(findChild(pic, "attachmentPicture"), "visible", true)
        compare(fakes.opened, [d + "/report.pdf"])
    }
}
