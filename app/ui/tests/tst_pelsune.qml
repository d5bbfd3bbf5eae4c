import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Pelsune
import Torvane.Testing

// The project rooms section over a real chat store with its AI side on the fake engine, the
// coordination stand-in for presence and invites (up and down) and an injected clock: the header
// for each kind of room wide and narrow, titles, folder names and counts, live pills with stop,
// presence at most every 15 s, the manage sheet per viewpoint with member removal, invites,
// bots and the holder's add list, the guest room's own device, the folder move, and the
// listeners after the section is gone.
ScreenTestCase {
    id: testCase
    name: "PelsuneSection"
    width: 900; height: 700

    readonly property var rig: Fixtures.get("rig")
    readonly property string me: "mina@example.com"

    Component {
        id: sectionComp
        PelsuneSection {}
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        rig.reset()
    }

    function makeSection(w, wide) {
        const s = createTemporaryObject(sectionComp, testCase, { width: w || 900, height: 660,
                                                                 inlineTitle: wide === undefined ? true : wide })
        waitForRendering(s)
        return s
    }
    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, name)
        return found
    }
    function shown(item, name) {
        const found = findChild(item, name)
        return found !== null && found.visible
    }
    function textOf(item, name) { return child(item, name).text }
    function toastIs(s, text, error) {
        tryCompare(child(child(s, "pelsuneToast"), "toastText"), "text", text)
        compare(child(s, "pelsuneToast").error, error)
    }
    function held(extra) {
        const spec = { id: "held", title: "Roadmap", members: [me, "lee@other.com"], folder: "Plan_B",
                       bots: [{ vid: 4242, owner: me, device: "Desk" }] }
        for (const k in extra) spec[k] = extra[k]
        return rig.addRoom(spec)
    }
    function pills(s) {
        const out = []
        const strip = child(s, "participantsStrip")
        for (let i = 0; i < 8; ++i) {
            const p = findChild(strip, "livePill")
            if (!p) break
            out.push(p)
            p.objectName = "seenPill"
        }
        for (const p of out) p.objectName = "livePill"
        return out
    }

    // ---- the header ----------------------------------------------------------------------------

    function test_header_data() {
        return [
            { tag: "none", mode: "none" },
            { tag: "chat", mode: "none", chat: true },
            { tag: "held", mode: "folder", spec: {} },
            { tag: "member", mode: "guest", client: 900, spec: { hostVid: 900, owner: "", folder: "" } },
            { tag: "guest", mode: "guest", spec: { guestHost: 5150, guestHostName: "Lee's PC", folder: "g", shareName: "Plan-share" } },
            { tag: "noHostId", mode: "guest", client: 900, spec: { folder: "" } },
            { tag: "boundElsewhere", mode: "guest", spec: { guestHost: 5150, folder: "" } },
        ]
    }
    function test_header(data) {
        if (data.chat) rig.addChat("one")
        if (data.spec) held(data.spec)
        if (data.client) rig.setClient(data.client)
        for (const wide of [true, false]) {
            const s = makeSection(wide ? 900 : 420, wide)
            compare(s.c.header.mode, data.mode)
            compare(shown(s, "pelsuneHint"), data.mode === "none")
            if (data.mode === "none") compare(child(s, "pelsuneHint").children[1].text, "Pick a project or create one with ＋.")
            compare(shown(s, "folderStrip"), data.mode === "folder")
            compare(shown(s, "guestHostStrip"), data.mode === "guest")
            shot(s, "pelsune_header_" + (wide ? "wide_" : "narrow_") + data.tag)
            s.destroy()
        }
    }

    // Titles without control characters, folder leaves and when they are shown beside the title.
    function test_titles_and_folders_data() {
        return [
            { tag: "clean", title: "\tPlan\u0007 B\n", folder: "", main: "Plan B", side: "· Set a working folder" },
            { tag: "innerTab", title: "Plan\tB", folder: "", main: "Plan\tB", side: "· Set a working folder" },
            { tag: "sameName", title: "plan b", folder: "C:\\Work\\Plan_B", main: "plan b", side: "" },
            { tag: "otherName", title: "Roadmap", folder: "C:\\Work\\Plan_B", main: "Roadmap", side: "· Plan_B" },
            { tag: "trailing", title: "Roadmap", folder: "C:\\Work\\Plan\\", main: "Roadmap", side: "· Plan" },
            { tag: "onlySlashes", title: "Roadmap", folder: "///", main: "Roadmap", side: "· ///" },
            { tag: "untitled", title: " ", folder: "", main: "Untitled room", side: "· Set a working folder" },
            { tag: "narrowNoFolder", title: "Roadmap", folder: "", main: "Set a working folder", side: "", narrow: true },
            { tag: "narrowFolder", title: "Roadmap", folder: "C:\\Work\\Plan_B", main: "Plan_B", side: "", narrow: true },
        ]
    }
    function test_titles_and_folders(data) {
        held({ title: data.title, folder: data.folder })
        const s = makeSection(data.narrow ? 420 : 900, !data.narrow)
        compare(textOf(s, "folderMainText"), data.main)
        compare(textOf(s, "folderSideText"), data.side)
        if (data.folder === "") {
            // The set-folder text asks in the accent colour, and a tap opens the picker.
            const t = data.narrow ? child(s, "folderMainText") : child(s, "folderSideText")
            compare(t.color, Theme.accent)
            verify(!shown(s, "changeFolderAction"))
            mouseClick(child(s, "folderStripTap"), 300, 10)
            compare(rig.pickerConfirm(), "Under this folder")
        }
    }

    function test_client_store_locks_the_folder() {
        held({ hostVid: 4242 })
        rig.setClient(900)
        const s = makeSection()
        verify(shown(s, "folderLock"))
        verify(!shown(s, "changeFolderAction"))
        mouseClick(child(s, "folderStripTap"), 300, 10)
        compare(rig.pickerConfirm(), "")
    }

    // Narrow headers: the title keeps its room, and the host line stops short of Open docs.
    function test_strips_fit_a_narrow_section_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_strips_fit_a_narrow_section(data) {
        verify(Fixtures.useLanguage(data.lang))
        rig.addRoom({ id: "guest", title: "Design review", members: [me, "lee@other.com"], guestHost: 5150,
                      guestHostName: "Lee's very long workstation name", folder: "gst", shareName: "Launch-share" })
        const g = makeSection(470)
        const info = child(g, "guestInfoText")
        const open = child(g, "guestOpenDocs")
        verify(info.mapToItem(g, info.width, 0).x <= open.mapToItem(g, 0, 0).x,
               info.mapToItem(g, info.width, 0).x + " > " + open.mapToItem(g, 0, 0).x)
        verify(child(g, "guestTitle").width >= Math.min(child(g, "guestTitle").implicitWidth, 60))
        shot(g, "pelsune_guest_470_" + data.tag)
        g.destroy()
        rig.reset()
        held({ title: "Design review", folder: "Design_review_with_a_rather_long_working_folder" })
        const h = makeSection(470)
        const main = child(h, "folderMainText")
        verify(main.width >= Math.min(main.implicitWidth, 100), main.text + ": " + main.width)
        const side = child(h, "folderSideText")
        verify(!side.visible || side.mapToItem(h, side.width, 0).x <= child(h, "changeFolderAction").mapToItem(h, 0, 0).x)
        shot(h, "pelsune_held_470_" + data.tag)
    }

    function test_escape_closes_the_manage_sheet() {
        held()
        const s = makeSection()
        s.c.openManage()
        tryVerify(() => s.c.sheetOpen)
        waitForRendering(s)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !s.c.sheetOpen)
    }

    function test_guest_host_strip() {
        const id = rig.addRoom({ id: "guest", title: "Launch", members: [me, "lee@other.com"], guestHost: 5150,
                                 guestHostName: "Lee's PC", folder: "gst", shareName: "Launch-share" })
        const s = makeSection()
        compare(textOf(s, "hostStatusText"), "Host online")
        compare(child(s, "hostDot").color, Theme.brandOrange)
        compare(textOf(s, "guestInfoText"), "· Host Lee's PC · Room share")
        // Two missed polls: the grey dot and the time of the last good one (same day: hours and minutes).
        rig.setHostDown(id, true, rig.nowMs() - 30 * 60000)
        compare(textOf(s, "hostStatusText"), "Host offline · since 11:30")
        compare(child(s, "hostDot").color, Theme.textMuted)
        shot(s, "pelsune_guest_down_light_en")
        mouseClick(child(s, "guestStripTap"), 400, 10)
        compare(rig.opened.length, 1)
        verify(rig.opened[0].startsWith("http://["))
        rig.openFails = true
        s.c.openDocs()
        console.log("OPEN", child(child(s, "pelsuneToast"), "toastText").text, child(s, "pelsuneToast").text, rig.opened, rig.logs.join("|"))
        toastIs(s, "Could not open the share: " + s.c.header.shareUrl, true)
        // Without a share address: no room share, no action, taps do nothing.
        rig.addRoom({ id: "bare", title: "Bare", members: [me], guestHost: 5150, guestHostName: "" })
        compare(textOf(s, "guestInfoText"), "· Host device-5150")
        verify(!shown(s, "guestOpenDocs"))
        mouseClick(child(s, "guestStripTap"), 400, 10)
        compare(rig.opened.length, 2)
        // A member device that does not know its room's host yet.
        rig.setClient(900)
        rig.addRoom({ id: "nohost", title: "Plan", members: [me, "lee@x.com"] })
        compare(textOf(s, "guestInfoText"), "· Host unknown")
    }

    function test_counts_data() {
        return [
            { tag: "botWithoutVid", members: [me, "b@x.com"], bots: [{ vid: 0, owner: me }], counts: "People 2 · Bots 1", avatars: 2 },
            { tag: "sameVidTwice", members: [me], bots: [{ vid: 5, owner: me }, { vid: 5, owner: me }], mark: 9, counts: "People 1 · Bots 2", avatars: 1 },
            { tag: "sixMembers", members: ["a@x", "b@x", "c@x", "d@x", "e@x", "f@x"], bots: [], counts: "People 6 · Bots 0", avatars: 4 },
            { tag: "none", members: [], bots: [], counts: "People 0 · Bots 0", avatars: 0 },
            { tag: "removed", members: [me, "b@x.com"], bots: [], removed: true, counts: "People — · Bots —", avatars: 2 },
        ]
    }
    function test_counts(data) {
        const id = held({ members: data.members, bots: data.bots, guestRemoved: data.removed === true })
        if (data.mark) rig.mark(id, "b@x.com", data.mark, "b's AI", "Lap", false)
        const s = makeSection()
        compare(textOf(s, "participantCounts"), data.counts)
        const stack = child(s, "avatarStack")
        compare(stack.visible, data.avatars > 0)
        if (data.avatars > 0) compare(stack.width, (data.avatars - 1) * 14 + 20)
    }

    // ---- live AI -------------------------------------------------------------------------------

    function test_elapsed_data() {
        return [
            { tag: "5", d: 5, text: "0:05" }, { tag: "3599", d: 3599, text: "59:59" },
            { tag: "3600", d: 3600, text: "60m" }, { tag: "7325", d: 7325, text: "122m" },
            { tag: "future", d: -10, text: "" },
        ]
    }
    function test_elapsed(data) {
        const id = held({})
        if (data.d >= 0) {
            rig.markSince(id, "lee@other.com", 77, "Lee's AI", "Lap", data.d)
        } else {
            rig.advance(-data.d * 1000)
            rig.mark(id, "lee@other.com", 77, "Lee's AI", "Lap", false)
            rig.advance(data.d * 1000)
        }
        const s = makeSection()
        s.c.tick()
        compare(child(child(s, "participantsStrip"), "pillElapsed").text, data.text)
    }

    function test_live_turn_advances_and_stops() {
        const id = held({})
        const s = makeSection()
        rig.startTurn(id)
        tryVerify(() => rig.engineRunning(id), 20000, rig.logs.join("\n"))
        const strip = child(s, "participantsStrip")
        tryVerify(() => findChild(strip, "livePill") !== null, 5000)
        verify(child(strip, "pillLabel").text !== "")
        compare(child(strip, "pillElapsed").text, "0:00")
        rig.advance(2000)
        s.c.tick()
        compare(child(strip, "pillElapsed").text, "0:02")
        shot(s, "pelsune_header_wide_live")
        mouseClick(child(strip, "pillStop"))
        tryVerify(() => !rig.engineRunning(id), 20000)
        tryVerify(() => findChild(strip, "livePill") === null, 5000)
        // Without a live mark the ticks rebuild nothing.
        const before = s.c.rebuilds
        for (let i = 0; i < 5; ++i) { rig.advance(1000); s.c.tick() }
        compare(s.c.rebuilds, before)
    }

    function test_marks_pills_and_boxes() {
        const id = held({ members: [me, "lee@other.com", "park@x.com"] })
        const s = makeSection()
        compare(textOf(s, "aiChipBoxText"), "AI 3")
        verify(!shown(s, "pillsMore"))
        rig.mark(id, "lee@other.com", 77, "Lee's AI", "Lap", false)
        rig.mark(id, "park@x.com", 78, "Park's AI", "Tower", false)
        rig.advance(1000)
        rig.mark(id, me, 4242, "Mina's AI", "Desk", false)
        s.c.tick()
        compare(pills(s).length, 2)
        compare(textOf(s, "pillsMore"), "+ 1")
        verify(!shown(s, "aiChipBox"))
        shot(s, "pelsune_header_wide_three_marks")
        // A background job: the hourglass, a stop control only while a turn runs in the room.
        for (const [e, v] of [["lee@other.com", 77], ["park@x.com", 78], [me, 4242]]) rig.unmark(id, e, v)
        rig.mark(id, "lee@other.com", 77, "Nightly", "Lap", true)
        s.c.tick()
        const strip = child(s, "participantsStrip")
        verify(!s.c.participants.pills[0].stop)
        tryVerify(() => pills(s).length === 1 && !child(strip, "pillStop").visible)
        rig.setBusy(id, true)
        tryVerify(() => s.c.participants.pills[0].stop)
        tryVerify(() => child(strip, "pillStop").visible)
        rig.setBusy(id, false)
    }

    // ---- presence ------------------------------------------------------------------------------

    function test_presence_at_most_every_15_s() {
        held({ members: [me, "lee@other.com"], bots: [{ vid: 4242, owner: me, device: "Desk" },
                                                      { vid: 777, owner: "lee@other.com", device: "Lee Lap", ai: "borrow" }] })
        const s = makeSection()
        rig.presenceRequests()
        s.c.openManage()
        const row = child(s, "bot_777")
        compare(row.line.split(" · ")[0], "checking…")
        compare(row.viaRoom, "")
        // The stand-in knows no device 777: an empty answer reads "unknown", with the via-room tag.
        tryVerify(() => findChild(s, "bot_777") && findChild(s, "bot_777").viaRoom === "via room", 10000)
        compare(child(s, "bot_777").line, "unknown · borrow")
        compare(rig.presenceRequests(), 1)
        for (let i = 0; i < 3; ++i) { s.c.rebuildSheet(); rig.advance(4000) }
        wait(50)
        compare(rig.presenceRequests(), 0)
        rig.advance(4000)
        s.c.rebuildSheet()
        let asked = 0
        tryVerify(() => (asked += rig.presenceRequests()) > 0, 10000)
        compare(asked, 1)
    }

    function test_no_account_no_fetch() {
        held({ bots: [{ vid: 777, owner: "lee@other.com", device: "Lee Lap" }] })
        rig.signedAs(me, 4242, 0)
        const s = makeSection()
        rig.presenceRequests()
        s.c.openManage()
        wait(100)
        compare(rig.presenceRequests(), 0)
        compare(child(s, "bot_777").line.split(" · ")[0], "checking…")
    }

    // ---- the manage sheet ----------------------------------------------------------------------

    function test_manage_viewpoints_data() {
        return [
            { tag: "holder", lock: true, remove: true, invite: true, adds: true },
            { tag: "holder_hostOnly", hostOnlyInvite: true, lock: true, remove: true, invite: false, adds: true },
            { tag: "guest", guest: true, lock: false, remove: false, invite: false, adds: false },
            { tag: "guest_hostOnly", guest: true, hostOnlyInvite: true, lock: false, remove: false, invite: false, adds: false },
            { tag: "member", client: 900, lock: false, remove: false, invite: true, adds: false },
        ]
    }
    function test_manage_viewpoints(data) {
        const spec = { members: [me, "lee@other.com"], hostOnlyInvite: data.hostOnlyInvite === true,
                       bots: [{ vid: 4242, owner: me, device: "Desk" }, { vid: 31, owner: "lee@other.com", device: "Lee Lap", ai: "ext" }] }
        if (data.guest) { spec.guestHost = 5150; spec.guestHostName = "Lee's PC" }
        if (data.client) { spec.hostVid = 900 }
        held(spec)
        if (data.client) rig.setClient(data.client)
        const s = makeSection()
        mouseClick(child(s, "participantsTap"), 300, 10)
        verify(s.c.sheetOpen)
        waitForRendering(s)
        const mine = child(s, "person_" + me), lee = child(s, "person_lee@other.com")
        compare(mine.title, "mina (me)")
        compare(mine.icon, data.lock ? "lock" : "")
        compare(lee.icon, data.remove ? "remove" : "")
        compare(lee.line, "lee@other.com · devices 1")
        compare(shown(s, "inviteButton"), data.invite)
        compare(shown(s, "memberNote"), data.client !== undefined)
        compare(shown(s, "guestToggle"), data.guest === true)
        // Own bots carry a lock (the main-AI device) or a remove mark; other accounts' none.
        compare(child(s, "bot_4242").icon, data.client ? "remove" : "lock")
        compare(child(s, "bot_31").icon, "")
        compare(child(s, "bot_31").line.split(" · ")[1], "ext")
        shot(s, "pelsune_manage_" + data.tag + "_light_en")
    }

    // Which bots the sheet shows, and which of them carry a mark.
    function test_visible_bots_data() {
        return [
            { tag: "membersOnly", members: [me, "lee@other.com"], email: me, shown: [1, 2, 4], hidden: [3] },
            { tag: "noMembers", members: [], email: me, shown: [1, 2, 3, 4], hidden: [] },
            { tag: "noEmail", members: [me, "lee@other.com"], email: "", shown: [1, 2, 3, 4], hidden: [] },
        ]
    }
    function test_visible_bots(data) {
        // 1 own, 2 Lee's (in other case), 3 of someone who left, 4 without an owner.
        held({ members: data.members, bots: [{ vid: 4242, owner: me, device: "Desk" },
                                             { vid: 2, owner: " LEE@other.com ", device: "Lap" },
                                             { vid: 3, owner: "gone@x.com", device: "Old" },
                                             { vid: 4, owner: "", device: "" }] })
        rig.signedAs(data.email, 4242, 7)
        const s = makeSection()
        s.c.openManage()
        const vids = { 1: 4242, 2: 2, 3: 3, 4: 4 }
        for (const n of data.shown) verify(findChild(s, "bot_" + vids[n]) !== null, "bot " + n)
        for (const n of data.hidden) compare(findChild(s, "bot_" + vids[n]), null)
        if (data.email === "") return
        // No owner: shown under the own e-mail, "device-" and its id, but neither lock nor remove.
        compare(child(s, "bot_4").title, "mina(device-4)")
        compare(child(s, "bot_4").icon, "")
        compare(child(s, "bot_2").icon, "")
    }

    function test_remove_member() {
        const id = held({ members: [me, "lee@other.com", "park@x.com"],
                          bots: [{ vid: 4242, owner: me, device: "Desk" }, { vid: 31, owner: "Lee@other.com", device: "Lee Lap" }] })
        const s = makeSection()
        s.c.openManage()
        waitForRendering(s)
        mouseClick(child(child(s, "person_lee@other.com"), "rowMark"))
        const dialog = child(s, "pelsuneRemoveDialog")
        tryVerify(() => dialog.visible)
        compare(s.c.removePrompt.title, "Remove lee from the room?")
        compare(s.c.removePrompt.lines.length, 4)
        compare(s.c.removePrompt.lines[0], "1 device(s) of theirs leave the room too.")
        shot(s, "pelsune_manage_remove_light_en")
        s.c.answerRemove(1)  // Cancel
        tryVerify(() => !dialog.visible)
        compare(rig.members(id).length, 3)
        s.c.askRemoveMember("lee@other.com")
        tryVerify(() => dialog.visible)
        s.c.answerRemove(2)
        tryVerify(() => rig.members(id).length === 2, 5000)
        verify(rig.bots(id).every(b => b.vid !== 31))
        tryVerify(() => findChild(s, "person_lee@other.com") === null)
        // The own e-mail in other case is not the own row, and the store refuses it.
        rig.addRoom({ id: "two", title: "Two", members: [me, "MINA@example.com"], folder: "two" })
        s.c.closeManage()
        s.c.openManage()
        const other = child(s, "person_MINA@example.com")
        compare(other.icon, "remove")
        s.c.askRemoveMember("MINA@example.com")
        tryVerify(() => dialog.visible)
        s.c.answerRemove(2)
        toastIs(s, "Could not remove — host only, and the last member cannot be removed.", true)
        compare(rig.members("two").length, 2)
    }

    function test_holder_bots_and_add_list() {
        rig.setDevices([{ vid: 51, name: "Laptop", seen: 45 }, { vid: 52, name: "Tower", seen: 46 },
                        { vid: 53, name: "Old", }, { vid: 54, name: "Shared", seen: 3, shared: true },
                        { vid: 55, name: "NoKey", seen: 3, key: false }])
        const id = held({ bots: [] })
        const s = makeSection()
        s.c.openManage()
        // The holder's own device joins as its bot ("mine", the main-AI device: a lock).
        tryVerify(() => rig.bots(id).length === 1, 5000)
        compare(rig.bots(id)[0].vid, 4242)
        compare(rig.bots(id)[0].ai, "mine")
        tryVerify(() => findChild(s, "bot_4242") !== null)
        compare(child(s, "bot_4242").icon, "lock")
        compare(child(s, "bot_4242").line, "online · Desk AI")
        waitForRendering(s)
        mouseClick(child(child(s, "bot_4242"), "rowMark"))
        toastIs(s, "The main-AI device cannot be removed from the room.", true)
        compare(rig.bots(id).length, 1)
        // Only the device seen 45 s ago is offered; it reads "borrow" (not the main-AI device).
        verify(findChild(s, "add_51") !== null)
        for (const v of [52, 53, 54, 55]) compare(findChild(s, "add_" + v), null)
        compare(child(s, "add_51").line, "online · borrow")
        shot(s, "pelsune_manage_holder_adds_light_en")
        mouseClick(child(child(s, "add_51"), "rowMark"))
        tryVerify(() => rig.bots(id).length === 2, 5000)
        compare(rig.bots(id)[1].ai, "mine")
        tryVerify(() => findChild(s, "add_51") === null)
        compare(child(s, "bot_51").icon, "remove")
        mouseClick(child(child(s, "bot_51"), "rowMark"))
        tryVerify(() => rig.bots(id).length === 1, 5000)
    }

    function test_guest_room_own_device() {
        rig.setDevices([{ vid: 51, name: "Laptop", seen: 5 }])
        const id = rig.addRoom({ id: "guest", title: "Launch", members: [me, "lee@other.com"], guestHost: 5150,
                                 guestHostName: "Lee's PC" })
        const s = makeSection()
        s.c.openManage()
        waitForRendering(s)
        compare(child(s, "guestToggle").label, "Attach this device as a bot")
        verify(findChild(s, "add_51") !== null)
        shot(s, "pelsune_manage_guest_block_light_en")
        mouseClick(child(s, "guestToggle"))
        tryCompare(rig, "guestCalls", ["add guest"])
        tryCompare(child(s, "guestToggle"), "label", "Detach this device")
        // This device is the main-AI device while no remote host is set: it stays.
        mouseClick(child(s, "guestToggle"))
        toastIs(s, "The main-AI device cannot be removed from the room.", true)
        compare(rig.guestCalls.length, 1)
        rig.setClient(900)
        mouseClick(child(s, "guestToggle"))
        tryCompare(rig, "guestCalls", ["add guest", "remove guest"])
    }

    // ---- invites -------------------------------------------------------------------------------

    function test_invites_central_and_local() {
        const id = held({})
        const s = makeSection()
        s.c.openManage()
        mouseClick(child(s, "inviteButton"))
        verify(!s.c.sheetOpen)
        tryVerify(() => s.c.invites !== null)
        const sheet = child(s, "inviteSheet")
        tryVerify(() => sheet.visible)
        // Two quick taps make one invite.
        rig.membershipCalls("")
        mouseClick(child(s, "createInvite"))
        mouseClick(child(s, "createInvite"))
        tryVerify(() => s.c.invites.created.code !== undefined, 10000)
        tryVerify(() => !s.c.invites.busy)
        const code = s.c.invites.created.code
        verify(/^\d{8}$/.test(code), code)
        compare(rig.membershipCalls("room_invite_create"), 1)
        compare(s.c.invites.created.link, "https://torvane.test/join/" + code)
        verify(/^Expires in \d+h$/.test(s.c.invites.created.expiry), s.c.invites.created.expiry)
        compare(rig.activeInvites(id), 1)
        verify(!shown(s, "localWarning"))
        tryCompare(s.c.invites.list, "count", 1)
        waitForRendering(s)
        shot(s, "pelsune_invite_central_light_en")
        mouseClick(child(s, "copyCode"))
        compare(rig.clipboardText(), code)
        toastIs(s, "Code copied", false)
        mouseClick(child(s, "copyLink"))
        compare(rig.clipboardText(), "https://torvane.test/join/" + code)
        toastIs(s, "Link copied", false)

        // The server down: revoking the central code fails and keeps it listed with why.
        rig.setCoordUp(false)
        mouseClick(child(child(s, "invite_" + code), "inviteRevoke"))
        tryVerify(() => s.c.invites.list.count === 1 && s.c.invites.list.get(0).error !== "", 20000)
        compare(s.c.invites.list.get(0).error,
                "Could not revoke: Could not reach the server to revoke the code — it may still be valid.")
        compare(rig.activeInvites(id), 1)
        verify(shown(s, "inviteError"))
        shot(s, "pelsune_invite_revoke_failed_light_en")

        // Still down: a new invite is issued locally, six digits, with the warning.
        mouseClick(child(s, "createInvite"))
        tryVerify(() => s.c.invites.created.code !== undefined && s.c.invites.created.code.length === 6, 20000)
        verify(!s.c.invites.created.central)
        verify(shown(s, "localWarning"))
        verify(s.c.invites.created.link.startsWith("https://torvane.test/join/"))
        waitForRendering(s)
        shot(s, "pelsune_invite_local_light_en")
        const local = s.c.invites.created.code
        mouseClick(child(child(s, "invite_" + local), "inviteCopy"))
        compare(rig.clipboardText(), s.c.invites.created.link)
        // Revoking the one in the card takes the card too.
        mouseClick(child(child(s, "invite_" + local), "inviteRevoke"))
        tryVerify(() => s.c.invites.created.code === undefined, 5000)
        tryCompare(s.c.invites.list, "count", 0)
        s.c.closeInvites()
        tryVerify(() => s.c.invites === null)
    }

    // ---- the folder move -----------------------------------------------------------------------

    function test_folder_move() {
        const id = held({ folder: "Old", files: ["a.md", "sub/b.md"] })
        const s = makeSection()
        const parent = rig.makeDir("picked")
        rig.nextFolder = parent
        s.c.changeFolder()
        const dialog = child(s, "pelsuneMoveDialog")
        tryVerify(() => dialog.visible, 5000, rig.logs.join("\n") + child(child(s, "pelsuneToast"), "toastText").text)
        compare(s.c.movePrompt, 2)
        verify(textOf(s, "moveBody").startsWith("Move 2 file(s) from the current working folder"))
        shot(s, "pelsune_move_dialog_light_en")
        // Closing it without a choice leaves the folder as it was.
        s.c.answerMove(0)
        tryVerify(() => !dialog.visible)
        compare(rig.folderOf(id), rig.root + "/Old")
        s.c.changeFolder()
        tryVerify(() => dialog.visible, 5000)
        s.c.answerMove(2)
        tryVerify(() => rig.folderOf(id) !== rig.root + "/Old", 5000)
        const now = rig.folderOf(id)
        verify(now.startsWith(parent + "/"), now)
        compare(rig.filesUnder(now), ["a.md", "sub/b.md"])
        verify(rig.dirsIn(rig.root).some(d => d.startsWith("Old.bak-")))
        toastIs(s, "Moved 2 file(s) to the new folder (old kept as .bak).", false)
        // A folder without files is set at once, without the dialog and without the snack.
        const fresh = rig.addRoom({ id: "fresh", title: "Fresh", members: [me], folder: "Fresh" })
        rig.nextFolder = rig.makeDir("third")
        s.c.changeFolder()
        tryVerify(() => rig.folderOf(fresh).startsWith(rig.root + "/third/"), 5000)
        verify(!dialog.visible)
    }

    // ---- the section's life --------------------------------------------------------------------

    function test_dispose_leaves_no_listener() {
        const before = rig.storeListeners()
        const s = makeSection()
        verify(rig.storeListeners() > before)
        s.destroy()
        wait(0)
        compare(rig.storeListeners(), before)
    }

    // pelsune_<view>_<palette>_<lang>: the header and the sheets in light and dark, Korean,
    // English and Japanese.
    function test_screens_data() {
        const out = []
        for (const p of ["light", "dark"])
            for (const l of ["ko", "en", "ja"]) out.push({ tag: p + "_" + l, palette: p, lang: l })
        return out
    }
    function test_screens(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.setDevices([{ vid: 51, name: "Laptop", seen: 5 }])
        const id = held({ members: [me, "lee@other.com", "park@x.com"],
                          bots: [{ vid: 4242, owner: me, device: "Desk" }, { vid: 31, owner: "lee@other.com", device: "Lee Lap", ai: "borrow" }] })
        rig.mark(id, "lee@other.com", 31, "", "Lee Lap", false)
        for (const wide of [true, false]) {
            const s = makeSection(wide ? 900 : 420, wide)
            s.c.tick()
            waitForRendering(s)
            shot(s, "pelsune_header_" + (wide ? "wide" : "narrow") + "_" + data.palette + "_" + data.lang)
            if (wide) {
                s.c.openManage()
                waitForRendering(s)
                shot(s, "pelsune_manage_" + data.palette + "_" + data.lang)
                s.c.invitePeople()
                tryVerify(() => s.c.invites !== null)
                s.c.invites.create()
                tryVerify(() => s.c.invites.created.code !== undefined, 10000)
                waitForRendering(s)
                shot(s, "pelsune_invite_" + data.palette + "_" + data.lang)
            }
            s.destroy()
        }
        rig.addRoom({ id: "guest", title: "Launch", members: [me, "lee@other.com"], guestHost: 5150,
                      guestHostName: "Lee's PC", folder: "gst", shareName: "Launch-share" })
        const g = makeSection()
        shot(g, "pelsune_guest_" + data.palette + "_" + data.lang)
    }
}
