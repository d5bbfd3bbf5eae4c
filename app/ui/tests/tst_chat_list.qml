import QtQuick
import QtQuick.Controls
import QtTest
import Torvane.Kit
import Torvane.Shell
import Torvane.Chats
import Torvane.Testing

// The chat list offscreen over a real chat store: opening, folding with the busy comet, the live
// tick, room moves by drag and drop (to the top level, onto a refusing row, pinned folders, a
// refused top-level room), the room menu, renaming, the delete question, the folder opener; the
// join dialog's entry and failure; the removal notice for two rooms and for one.
ScreenTestCase {
    id: testCase
    name: "ChatList"
    width: 900
    height: 640

    readonly property var chats: Fixtures.get("chats")
    readonly property int keyReturn: 0x01000004
    readonly property int keyEscape: 0x01000000

    Component { id: listComp; Rectangle { width: 300; height: 600; color: Theme.panel; property alias list: l; ChatList { id: l; anchors.fill: parent } } }
    Component { id: joinComp; JoinByCodeDialog { width: 900; height: 640 } }
    Component { id: noticeComp; RemovalNoticeDialog { width: 900; height: 640 } }
    Component { id: shellComp; HomeShell { width: 900; height: 640 } }
    SignalSpy { id: selects; target: ShellNav; signalName: "selectRequested" }
    Component { id: spyComp; SignalSpy { signalName: "dataChanged" } }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        chats.reset()
        selects.clear()
    }
    function make(tab) {
        ShellNav.listTab = tab === undefined ? ShellNav.Pelsune : tab
        const frame = createTemporaryObject(listComp, testCase)
        waitForRendering(frame)
        return frame.list
    }
    function row(list, id) {
        const i = list.listModel.indexOf(id)
        return i < 0 ? null : list.view.itemAtIndex(i)
    }
    function ids(list) {
        const out = []
        for (let i = 0; i < list.view.count; ++i)
            out.push(list.view.itemAtIndex(i).threadId)
        return out
    }
    function tree() {
        chats.add("a", true, "", 30, true)
        chats.add("a1", true, "a", 5, true)
        chats.add("a2", true, "a1", 40, true)
        chats.add("b", true, "", 10, true)
        chats.add("b1", true, "b", 20)
    }
    // Drags the row of `id` and lets go at (x, y) of the list.
    function dragTo(list, id, x, y, check) {
        const r = row(list, id)
        const from = r.mapToItem(list, 60, r.height / 2)
        mousePress(list, from.x, from.y)
        for (let s = 1; s <= 12; ++s)
            mouseMove(list, from.x + (x - from.x) * s / 12, from.y + (y - from.y) * s / 12, -1, 1)
        mouseMove(list, x, y, -1, 1)
        waitForRendering(list)
        if (check)
            check()
        mouseRelease(list, x, y)
    }

    // In the home shell: a tap opens the room's section (wide) and leaves the lists page (narrow);
    // the add menu's join item opens a fresh join dialog each time.
    function test_in_home_shell() {
        chats.plugIntoShell()
        chats.add("a", true, "", 1)
        ShellNav.listTab = ShellNav.Pelsune
        for (const w of [900, 500]) {
            const shell = createTemporaryObject(shellComp, testCase, { width: w })
            // Wide, the lists stand beside My AI and My Projects, not beside the connection landing.
            if (w < 600)
                shell.controller.goHome()
            else
                shell.controller.select(4)
            const list = findChild(shell, "chatList")
            tryVerify(() => list !== null && list.view.count === 1)
            tryVerify(() => row(list, "a") !== null && row(list, "a").visible)
            waitForRendering(shell)
            mouseClick(row(list, "a"), 120, 20)
            tryCompare(shell, "section", 1)
            compare(shell.controller.mobile, 2)  // the section view
            compare(chats.currentId(), "a")
        }
    }

    function test_rows_open_and_fold() {
        tree()
        chats.add("c", false, "", 1)
        const list = make()
        compare(ids(list), ["a", "a1", "a2", "b", "b1"])  // a's subtree has the newest activity
        mouseClick(row(list, "b1"), 120, 20)
        tryCompare(selects, "count", 1)
        compare(selects.signalArguments[0][0], 1)
        compare(chats.currentId(), "b1")
        // Folding moves the busy comet from the child's tile to the parent's, and back.
        chats.setBusy("b1", true)
        tryCompare(list.listModel, "ticking", true)
        verify(row(list, "b1").tileBusy && !row(list, "b").tileBusy)
        mouseClick(findChild(row(list, "b"), "foldCell"), 7, 15)  // the fold arrow
        tryCompare(list.view, "count", 4)
        verify(row(list, "b").tileBusy)
        mouseClick(findChild(row(list, "b"), "foldCell"), 7, 15)
        tryCompare(list.view, "count", 5)
        verify(!row(list, "b").tileBusy && row(list, "b1").tileBusy)
        chats.setBusy("b1", false)
        tryCompare(list.listModel, "ticking", false)
        // A plain chat opens section 4.
        ShellNav.listTab = ShellNav.Chats
        tryCompare(list.view, "count", 1)
        mouseClick(row(list, "c"), 120, 20)
        tryCompare(selects, "count", 2)
        compare(selects.signalArguments[1][0], 4)
    }

    // A notification tells the view only of the rows that changed, and the row shows the change.
    function test_only_changed_rows_told() {
        tree()
        const list = make()
        const spy = createTemporaryObject(spyComp, testCase, { target: list.listModel.rows })
        chats.setUnread("b1", 0)  // a notification that changes no row
        compare(spy.count, 0)
        chats.setUnread("b1", 3)
        tryCompare(row(list, "b1"), "badge", "3")
        compare(spy.count, 1)
        const i = list.listModel.indexOf("b1")
        compare([spy.signalArguments[0][0].row, spy.signalArguments[0][1].row], [i, i])
        compare(row(list, "b1").secondLine, "new")
    }

    function test_marks_and_shots() {
        tree()
        chats.setBusy("a2", true)
        chats.setDone("b")
        chats.setUnread("b1", 150)
        chats.setUnread("a", 7)
        chats.setApprovals("a1", 2)
        chats.addMessage("b", "user", "Let us plan the release\nsecond line")
        chats.add("g", true, "", 50)
        chats.setGuest("g", "Lee's PC", true, 65, false)
        chats.select("a")
        for (const palette of ["light", "dark"]) {
            Theme.usePalette(palette)
            const list = make()
            for (const id of ["a2", "b"])
                findChild(row(list, id), "tile").phase = 0.3  // the tile at a frozen phase
            compare(row(list, "b1").badge, "99+")
            compare(row(list, "a").badge, "")  // current
            compare(row(list, "b").secondLine, "Me: Let us plan the release")
            compare(row(list, "g").secondLine, "Offline · since 13:55")
            compare(row(list, "a1").strip, 1)
            verify(row(list, "b").tileDone)
            waitForRendering(list)
            shot(list.parent, "chatlist_" + palette)
        }
        chats.reset()
        const empty = make()
        compare(findChild(empty, "emptyText").text, "No projects\nUse ＋ to create one from a folder.")
        verify(!findChild(empty, "listDrop").enabled)  // no drop target
    }

    // A title with room for it is drawn whole, the current (bold) row's too; a stored default
    // title reads in the language in force.
    function test_titles_whole() {
        chats.add("two", true, "", 1)
        chats.setTitle("two", "Two devices")
        chats.add("other", true, "", 2)
        chats.setTitle("other", "Two devices, second")
        chats.add("fresh", false, "", 3)
        chats.setTitle("fresh", "새 대화")
        for (const current of ["two", "other"]) {
            chats.select(current)
            const list = make()
            for (const id of ["two", "other"]) {
                const t = findChild(row(list, id), "title")
                tryVerify(() => t.text === chats.title(id))
                waitForRendering(list)
                verify(!t.truncated, id + " (current " + current + "): " + t.width + " of " + t.implicitWidth)
            }
            if (current === "two")
                shot(list.parent, "chatlist_titles_whole")
        }
        ShellNav.listTab = ShellNav.Chats
        for (const lang of [["en", "New chat"], ["ja", "新しいチャット"], ["ko", "새 대화"]]) {
            Fixtures.useLanguage(lang[0])
            const list = make(ShellNav.Chats)
            tryCompare(findChild(row(list, "fresh"), "title"), "text", lang[1])
        }
    }

    function test_moves() {
        tree()
        for (const lang of ["ko", "en"]) {
            Fixtures.useLanguage(lang)
            const list = make()
            const dialog = list.moveDialog
            // A sub-room dragged onto the empty part of the list asks to go to the top level.
            dragTo(list, "a2", 150, 560)
            tryCompare(dialog, "visible", true)
            shot(dialog, "roommove_" + lang)
            if (lang === "ko") {
                mouseClick(dialog, 5, 5)  // outside: no
                tryCompare(dialog, "visible", false)
                compare(chats.parentOf("a2"), "a1")
                continue
            }
            compare(dialog.question.body, "The room folder moves too: 1 files · 2KB")
            compare(dialog.question.title, "Move “Room a2” to the top level?")
            mouseClick(findChild(dialog, "action1"))
            tryCompare(chats, "messages", ["Moved · 1 files · the share registration now points at the new path"])
            compare(chats.parentOf("a2"), "")
            verify(chats.exists(chats.root + "/a2/notes.txt"))
            verify(!chats.exists(chats.root + "/a/a1/a2"))
            // A top-level room there is refused: no question.
            dragTo(list, "b", 150, 560)
            wait(50)
            verify(!dialog.visible)
            // On a depth-2 row: the danger outline, and the list takes the drop (to the top level).
            chats.add("c", true, "", 60, true)
            chats.add("c1", true, "c", 61, true)
            chats.add("c2", true, "c1", 62, true)
            chats.add("x", true, "b", 70, true)
            tryCompare(list.view, "count", 9)
            const target = row(list, "c2")
            const at = target.mapToItem(list, 150, target.height / 2)
            dragTo(list, "x", at.x, at.y, () => {
                const outline = findChild(row(list, "c2"), "dropOutline")
                verify(outline.visible)
                compare(outline.border.width, 1)
            })
            tryCompare(dialog, "visible", true)
            compare(dialog.question.title, "Move “Room x” to the top level?")
            waitForRendering(dialog)
            mouseClick(findChild(dialog, "action0"))
            tryCompare(dialog, "visible", false)
            // A pinned folder moves in the tree only.
            chats.setPinned("x")
            dragTo(list, "x", 150, row(list, "a").mapToItem(list, 0, 10).y)
            tryCompare(dialog, "visible", true)
            verify(dialog.question.body.indexOf("The folder stays where it is") === 0)
            compare(findChild(dialog, "pathBox").visible, false)
            waitForRendering(dialog)
            mouseClick(findChild(dialog, "action1"))
            tryVerify(() => chats.messages.indexOf("Moved in the tree only — the folder stayed put.") >= 0)
            compare(chats.parentOf("x"), "a")
            verify(chats.exists(chats.root + "/b/x/notes.txt"))
            // A target that cannot take the folder: the failure with its error, the room unchanged.
            chats.add("ro", true, "", 80)
            chats.setFolder("ro", chats.root + "/b/b-file")
            chats.writeFile(chats.root + "/b/b-file")
            chats.add("y", true, "b", 81, true)
            list.listModel.askMove("y", "ro")
            tryCompare(dialog, "visible", true)
            waitForRendering(dialog)
            mouseClick(findChild(dialog, "action1"))
            tryVerify(() => chats.messages.some(m => m.indexOf("The room folder could not be moved: ") === 0))
            compare(chats.parentOf("y"), "b")
            verify(chats.exists(chats.root + "/b/y/notes.txt"))
        }
    }

    function test_menu_rename_delete() {
        tree()
        chats.add("g", true, "a", 50)
        chats.setGuest("g", "Lee's PC", false, 1, false)
        chats.add("c", false, "", 3)
        chats.add("d", false, "", 4)
        chats.addMessage("d", "user", "keep me")
        const list = make()
        const values = (id) => list.listModel.menuEntries(id).map(e => e.value + (e.enabled ? "" : "-off"))
        compare(values("a"), ["sub", "rename", "folder"])
        compare(values("a1"), ["sub", "rename", "folder", "lift-off"])  // has sub-rooms
        compare(values("a2"), ["rename", "folder", "lift"])
        compare(values("g"), ["sub", "rename"])  // guest: no folder, no lift
        chats.setFolder("b1", chats.root + "/nowhere")
        compare(values("b1"), ["sub", "rename", "lift"])  // the folder does not exist
        chats.setClient(true)
        compare(values("a2"), ["rename"])
        chats.setClient(false)
        // A right click opens the menu at the pointer.
        mouseClick(row(list, "a1"), 100, 20, 2)
        tryCompare(list.roomMenu, "opened", true)
        compare(list.roomMenu.roomId, "a1")
        list.roomMenu.close()
        // A sub-room made from a folded room's menu unfolds it and opens the room section.
        list.listModel.toggleFold("a")
        tryCompare(list.view, "count", 3)
        list.listModel.choose("a", "sub")
        tryCompare(list.newRoomDialog, "visible", true)
        compare(list.newRoomDialog.form.parentId, "a")
        list.newRoomDialog.visible = false
        const before = selects.count
        list.listModel.createSubRoom("a", "Kid")
        tryCompare(selects, "count", before + 1)
        compare(selects.signalArguments[before][0], 1)
        tryVerify(() => row(list, "a").collapsed === false && list.view.count === 7)
        // The opener gets only an existing local directory.
        list.listModel.choose("b1", "folder")
        list.listModel.choose("a", "folder")
        compare(chats.opened, [chats.root + "/a"])
        // Rename: Enter keeps, Esc drops, a click elsewhere keeps, a blank text keeps the title.
        const cases = [["Enter", "Plans", keyReturn, "Plans"], ["Esc", "Nope", keyEscape, "Plans"],
                       ["blank", "   ", keyReturn, "Plans"]]
        for (const [name, text, key, want] of cases) {
            mouseClick(row(list, "b"), 120, 15)
            mouseClick(row(list, "b"), 120, 15)
            const field = findChild(row(list, "b"), "renameField")
            tryCompare(field, "activeFocus", true)
            field.text = text
            keyClick(key)
            tryCompare(list.listModel, "renamingId", "")
            tryCompare(row(list, "b"), "title", want, 3000, name)
        }
        list.listModel.startRename("b")
        const field = findChild(row(list, "b"), "renameField")
        tryCompare(field, "activeFocus", true)
        field.text = "Elsewhere"
        field.focus = false
        tryCompare(list.listModel, "renamingId", "")
        tryCompare(row(list, "b"), "title", "Elsewhere")
        // Delete: an empty chat of this device goes at once; one with messages asks.
        ShellNav.listTab = ShellNav.Chats
        tryCompare(list.view, "count", 2)
        mouseClick(findChild(row(list, "c"), "deleteButton"))
        tryVerify(() => !chats.has("c"))
        mouseClick(findChild(row(list, "d"), "deleteButton"))
        const ask = list.deleteDialog
        tryCompare(ask, "visible", true)
        compare(findChild(ask, "deleteBody").text, "Delete \"Chat d\"? All of its saved messages are erased permanently.")
        waitForRendering(ask)
        mouseClick(findChild(ask, "action1"))
        tryVerify(() => !chats.has("d"))
    }

    function test_join_dialog() {
        for (const lang of ["en", "ko"]) {
            Fixtures.useLanguage(lang)
            const d = createTemporaryObject(joinComp, testCase)
            waitForRendering(d)
            shot(d, "join_entry_" + lang)
            const field = findChild(d, "joinCode")
            // A blank code keeps the entry view.
            field.text = "   "
            mouseClick(findChild(d, "action1"))
            verify(d.dialog.entry)
            field.text = "NOPE-NOPE"
            mouseClick(findChild(d, "action1"))
            tryCompare(d.dialog, "busy", false)
            verify(!d.dialog.entry)
            verify(d.dialog.error !== "")
            compare(d.dialog.stages.get(0).stageState, 3)  // failed at "Checking the code"
            compare(d.dialog.actions.length, 2)
            waitForRendering(d)
            shot(d, "join_failed_" + lang)
            mouseClick(findChild(d, "action0"))  // Close
            tryCompare(d, "visible", false)
        }
    }

    function test_removal_notice() {
        chats.add("r1", true, "", 1)
        chats.add("r2", true, "", 2)
        chats.add("here", true, "", 3)
        chats.setGuest("r1", "Lee's PC", false, 1, true)
        chats.setGuest("r2", "", false, 1, true)
        chats.select("here")
        for (const lang of ["en", "ko"]) {
            Fixtures.useLanguage(lang)
            const n = createTemporaryObject(noticeComp, testCase)
            tryCompare(n.notice, "showing", true)
            shot(n, "removal_many_" + lang)
            if (lang === "ko")
                continue
            compare(n.notice.title, "You were removed from 2 rooms")
            verify(n.notice.note.indexOf("Press OK and all 2 rooms disappear from the list.") === 0)
            verify(n.notice.note.indexOf("This does not affect \"Room here\", the room you are viewing.") > 0)
            compare(n.notice.rooms.get(0).host, "lee · device Lee's PC")
            mouseClick(n, 5, 5)  // outside: stays
            verify(n.notice.showing)
            mouseClick(findChild(n, "action0"))
            tryVerify(() => !chats.has("r1") && !chats.has("r2"))
            tryCompare(chats, "messages", ["Removed 2 rooms from the list"])
            const lines = chats.logs.filter(l => l.indexOf("§6bz-84 removed room ") === 0)
            compare(lines, ["§6bz-84 removed room r1 「Room r1」 — notice acknowledged, room dropped",
                            "§6bz-84 removed room r2 「Room r2」 — notice acknowledged, room dropped"])
            chats.add("r1", true, "", 1)
            chats.add("r2", true, "", 2)
            chats.setGuest("r1", "Lee's PC", false, 1, true)
            chats.setGuest("r2", "", false, 1, true)
        }
        // One room, the blank pane up: no other-room sentence.
        Fixtures.useLanguage("en")
        chats.reset()
        chats.add("solo", true, "", 1)
        chats.add("here", true, "", 3)
        chats.setGuest("solo", "Lee's PC", false, 1, true)
        chats.select("here")
        ShellNav.blankPane = true
        const n = createTemporaryObject(noticeComp, testCase)
        tryCompare(n.notice, "showing", true)
        compare(n.notice.title, "You were removed from \"Room solo\"")
        compare(n.notice.note, "Press OK and this room disappears from the list.")
        shot(n, "removal_one_en")
    }
}
