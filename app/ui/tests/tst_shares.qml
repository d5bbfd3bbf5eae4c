import QtQuick
import QtTest
import Torvane.Core
import Torvane.Kit
import Torvane.Shares
import Torvane.Testing

// The shares section on a stand-in share registry: its layouts, Share and its refusals, Stop,
// the NAS account dialog, folder access and the received backups.
ScreenTestCase {
    id: testCase
    name: "ShareSection"
    width: 1200; height: 1500

    readonly property var rig: Fixtures.get("rig")
    Component { id: sectionComp; ShareSection { height: 1500 } }

    property int sent: 0  // the requests before this test
    function sentNow() { return rig.requests.substring(sent) }
    function init() {
        sent = rig.requests.length
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        rig.clearRecords()
        rig.setShares([])
        rig.setDevices([], "")
        rig.setGrants([])
        rig.setPick("")
        rig.setAllowed("Work", [])
        rig.setAllowed("Photos", [])
    }
    function make(w) {
        const s = createTemporaryObject(sectionComp, testCase, { width: w || 1000 })
        tryVerify(() => s.controller.running === 0, 10000)
        return s
    }
    function settle(s) { tryVerify(() => s.controller.running === 0, 10000) }
    function child(item, name) {
        const c = findChild(item, name)
        verify(c !== null, "no " + name + " in " + item)
        return c
    }
    function toastText(s) { return child(s, "shareToastText").text }
    function setPath(s, text) { s.controller.addPath = text }
    function share(s, path) {
        setPath(s, path)
        mouseClick(child(s, "addShare"))
        settle(s)
    }
    function openAdd(s) {
        mouseClick(child(s, "shareFolderButton"))
        tryVerify(() => child(s, "shareAddPanel").visible)
    }
    function folderOf(rel) { return rig.root + "/" + rel }

    // A section with two of my folders (one an account folder), a room's share that the cards
    // leave out, two folder peers (one online) and received backups.
    function fillFixture() {
        rig.putFile("Photos/a.jpg", 2048, "2026-12-16T09:05:00")
        rig.putFile("Photos/b/c.jpg", 1000, "2026-03-03T14:30:00")
        rig.putFile("Photos/Galaxy S24/photo/1.jpg", 500, "2026-12-15T08:00:00")
        rig.putFile("Photos/Galaxy S24/사진/2.jpg", 500, "2026-12-15T08:10:00")
        rig.putFile("Photos/ann/Pixel 8/voice/r.m4a", 300, "2026-11-02T07:00:00")
        rig.putFile("Photos/Room A/main.md", 10, "2026-12-01T10:00:00")
        rig.putFile("Photos/Room A/photo/x.jpg", 10, "2026-12-01T10:00:00")
        rig.mkdir("kim@example.com")
        rig.setShares([
            { path: folderOf("Photos"), origin: "user", files: 7, online: true },
            { path: folderOf("kim@example.com"), origin: "user", files: 0, online: false },
            { path: folderOf("Room B-share"), origin: "room", files: 3 },
            { path: folderOf("Inbox"), origin: "user", received: true }
        ])
        rig.setDevices([
            { name: "Office PC", ipv4: "100.64.0.2", seen: 5 },
            { name: "Laptop", ipv4: "100.64.0.3" },
            { name: "Guest PC", ipv4: "100.64.0.9", seen: 1, fromAccount: 77, caps: 2 }
        ], "100.64.0.1")
        rig.setGrants([
            { account: 12, email: "zoe@example.com" },
            { account: 11, email: "ann@example.com" },
            { account: 13, email: "bob@example.com", caps: 8 }
        ])
        rig.setAllowed("Photos", [0, 11])
    }

    function test_layouts_data() {
        const rows = []
        for (const w of [900, 899])
            for (const palette of ["light", "dark"])
                for (const lang of ["ko", "en", "ja"])
                    rows.push({ tag: w + "_" + palette + "_" + lang, w: w, palette: palette, lang: lang })
        return rows
    }
    function test_layouts(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        fillFixture()
        const s = make(data.w)
        tryVerify(() => s.controller.cards.count === 2)
        tryVerify(() => s.controller.receivedLoaded && s.controller.receivedCount === 2)
        settle(s)
        compare(s.wide, data.w >= 900)
        const tiles = child(s, "shareTiles")
        compare(tiles.columns, data.w >= 900 ? 4 : 2)
        if (data.lang === "en") {
            compare(child(s, "tile0").value, "2")
            compare(child(s, "tile0").unit, "folders")
            compare(child(s, "tile1").value, "1")
            compare(child(s, "tile1").unit, "/ 2 online")
            compare(child(s, "tile2").value, "2")
            compare(child(s, "tile3").value, "100.64.0.1")
            compare(child(s, "foldersHeading").text, "Folders I share (2)")
        }
        const grab = shot(s, (data.w >= 900 ? "share_wide_" : "share_narrow_") + data.palette + "_" + data.lang)
        verify(grab.width === data.w)
    }

    // The share form keeps every line inside its card in each language, in the wide layout's
    // narrow column too.
    function test_share_form_inside_its_card_data() {
        const rows = []
        for (const w of [900, 600])
            for (const lang of ["ko", "en", "zh", "zh_Hant", "ja"])
                rows.push({ tag: w + "_" + lang, w: w, lang: lang })
        return rows
    }
    function test_share_form_inside_its_card(data) {
        verify(Fixtures.useLanguage(data.lang))
        const s = make(data.w)
        openAdd(s)
        const scope = child(s, "addScope")
        const card = child(s, "shareAddPanel").children[0]
        waitForRendering(s)
        const p = scope.mapToItem(card, 0, 0)
        verify(p.x + scope.width <= card.width - 8, scope.text)
        verify(p.y + scope.height <= card.height - 8, scope.text)
        verify(scope.lineCount >= 1 && !scope.truncated)
        shot(s, "share_form_" + data.w + "_" + data.lang)
    }

    function test_tiles_before_address_and_one_folder() {
        rig.setShares([{ path: folderOf("One"), origin: "user", files: 0 }])
        rig.mkdir("One")
        const s = make()
        tryVerify(() => s.controller.cards.count === 1)
        compare(s.controller.tiles.get(0).unit, "folder")
        compare(s.controller.tiles.get(1).value, "0")
        compare(s.controller.tiles.get(1).unit, "/ 0 online")
        compare(s.controller.tiles.get(3).value, "—")
        verify(!child(s, "tile3").copy)
        rig.setDevices([], "100.64.0.1")
        tryVerify(() => child(s, "tile3").copy === true)
        mouseClick(child(child(s, "tile3"), "tileCopy"))
        compare(rig.copied, ["http://100.64.0.1:9800/"])
        compare(toastText(s), "Link copied")
    }

    function test_share_and_refusals_data() {
        return [
            { tag: "blank", path: "   ", toast: "Select a folder" },
            { tag: "room folder", path: "Room A", toast: "This belongs to a project room. Room folders and room output shares appear only inside that room, not in the My Cloud list." },
            { tag: "room output", path: "Room A/Room A-share", toast: "This belongs to a project room. Room folders and room output shares appear only inside that room, not in the My Cloud list." }
        ]
    }
    function test_share_and_refusals(data) {
        rig.putFile("Room A/main.md", 10, "2026-12-01T10:00:00")
        rig.mkdir("Room A/Room A-share")
        const s = make()
        openAdd(s)
        share(s, data.path.trim() === "" ? data.path : folderOf(data.path))
        compare(toastText(s), data.toast)
        verify(!sentNow().includes("share_register"), "nothing was sent")
        compare(s.controller.busy, false)
    }

    function test_share_registers_a_typed_folder_and_stop() {
        rig.putFile("Docs/x.txt", 10, "2026-12-16T10:00:00")
        const s = make()
        openAdd(s)
        compare(child(s, "foldersEmpty").visible, true)
        share(s, "  " + folderOf("Docs") + " ")
        compare(rig.registered(), [folderOf("Docs")])
        compare(toastText(s), "Folder sharing started · reachable from all my devices")
        compare(s.controller.addPath, "")
        tryVerify(() => s.controller.cards.count === 1)
        compare(s.controller.tiles.get(0).value, "1")
        compare(s.controller.tiles.get(0).unit, "folder")
        const card = child(s, "card_Docs")
        mouseClick(child(card, "cardOpen"))
        compare(rig.opened, ["file://" + folderOf("Docs")])

        mouseClick(child(card, "cardStop"))
        settle(s)
        compare(toastText(s), "Stopped sharing Docs")
        compare(rig.registered(), [])
        tryVerify(() => s.controller.cards.count === 0)
    }

    function test_stop_of_a_share_gone_behind_the_app_fails() {
        rig.mkdir("Gone")
        rig.setShares([{ path: folderOf("Gone"), origin: "user", files: 0 }])
        const s = make()
        tryVerify(() => s.controller.cards.count === 1)
        rig.forgetBehind()
        s.controller.stop(folderOf("Gone"))
        settle(s)
        compare(toastText(s), "Stop failed: no such shared folder")
        compare(child(s, "shareToast").error, true)
    }

    function test_account_folder_is_locked() {
        rig.mkdir("kim@example.com")
        rig.setShares([{ path: folderOf("kim@example.com"), origin: "user", files: 0 }])
        const s = make()
        tryVerify(() => s.controller.cards.count === 1)
        const card = child(s, "card_kim@example.com")
        verify(child(card, "cardLocked").visible)
        verify(!child(card, "cardStop").visible)
        s.controller.stop(folderOf("kim@example.com"))
        settle(s)
        verify(!sentNow().includes("share_remove"))
    }

    function test_nas_credentials_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function test_nas_credentials(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        const s = make()
        openAdd(s)
        setPath(s, "//nas/docs")
        mouseClick(child(s, "addShare"))
        tryVerify(() => s.controller.credentialsPath === "//nas/docs")
        compare(s.controller.busy, true)
        const dialog = child(s, "nasCredentialsDialog")
        child(dialog, "nasAccount").text = "  ann "
        child(dialog, "nasPassword").text = "wrong"
        waitForRendering(s)
        shot(s, "nas_credentials_" + data.palette + "_" + data.lang)
        if (data.lang !== "en")
            return
        dialog.submit()
        settle(s)
        compare(s.controller.credentialsPath, "")
        compare(toastText(s), "The NAS refused the connection — check the account/password.")
        compare(s.controller.busy, false)
        compare(rig.registered(), [])

        mouseClick(child(s, "addShare"))
        tryVerify(() => s.controller.credentialsPath === "//nas/docs")
        const again = child(s, "nasCredentialsDialog")
        child(again, "nasAccount").text = "  ann "
        child(again, "nasPassword").text = " s3cret "
        again.submit()
        settle(s)
        compare(rig.registered(), ["//nas/docs"])
        verify(sentNow().includes("\"user\":\"ann\""), "account trimmed")
        verify(sentNow().includes("\"pass\":\" s3cret \""), "password exact")
        for (const line of rig.logLines)
            verify(!line.includes("s3cret"), "no password in the log: " + line)
        tryVerify(() => s.controller.cards.count === 1)
        compare(s.controller.cards.get(0).counts, "0 files")  // a NAS share: the service's count, no size
    }

    function test_nas_cancel_is_silent() {
        const s = make()
        openAdd(s)
        setPath(s, "//nas/docs")
        mouseClick(child(s, "addShare"))
        tryVerify(() => s.controller.credentialsPath !== "")
        child(child(s, "nasCredentialsDialog"), "closeButton").clicked()
        settle(s)
        compare(s.controller.busy, false)
        verify(!child(s, "shareToast").visible)
        compare(s.controller.addPath, "//nas/docs")
    }

    function test_folder_in_an_smb_mount_registers_its_server_path() {
        rig.mkdir("smb/nas/docs/sub")
        rig.addMount(folderOf("smb"), "fuse.smbnetfs", "smbnetfs")
        const s = make()
        openAdd(s)
        setPath(s, folderOf("smb/nas/docs/sub"))
        mouseClick(child(s, "addShare"))
        tryVerify(() => s.controller.credentialsPath !== "")
        compare(s.controller.credentialsPath, "\\\\nas\\docs\\sub")
        s.controller.submitCredentials("ann", " s3cret ")
        settle(s)
        compare(rig.registered(), ["\\\\nas\\docs\\sub"])
        mouseClick(child(child(s, "card_sub"), "cardOpen"))
        compare(rig.opened, ["smb://nas/docs/sub"])
    }

    function test_folder_access_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function test_folder_access(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.mkdir("Work")
        rig.setShares([{ path: folderOf("Work"), origin: "user", files: 0 }])
        rig.setGrants([
            { account: 12, email: "zoe@example.com" },
            { account: 11, email: "ann@example.com" },
            { account: 13, email: "bob@example.com", caps: 8 }
        ])
        rig.setAllowed("Work", [0, 4294967295])
        const s = make()
        tryVerify(() => s.controller.cards.count === 1)
        const card = child(s, "card_Work")
        verify(!child(card, "ownDevicesPill").visible, "closed to the own devices")
        compare(s.controller.cards.get(0).pills.map(p => p.account), [0])
        mouseClick(child(card, "accessAdd"))
        tryVerify(() => s.controller.accessShare === "Work")
        const rows = s.controller.accessRows.rows()
        compare(rows.map(r => r.account), [0, 11, 12])
        if (data.lang === "en") {
            compare(rows.map(r => r.title), ["All guests", "ann@example.com", "zoe@example.com"])
            compare(rows.map(r => r.subtitle), ["Allowed", "Not allowed", "Not allowed"])
        }
        const row12 = child(child(s, "folderAccessDialog"), "accessRow_12")
        waitForRendering(s)
        mouseClick(row12)
        tryVerify(() => s.controller.accessRows.get(2).checked)
        compare(s.controller.accessRows.get(2).subtitle, data.lang === "en" ? "Not allowed" : s.controller.accessRows.get(1).subtitle)
        waitForRendering(s)
        shot(s, "folder_access_" + data.palette + "_" + data.lang)

        s.controller.applyAccess()
        settle(s)
        compare(s.controller.accessShare, "")
        compare(rig.allowed("Work").sort(), [0, 12, 4294967295].sort())
        tryVerify(() => s.controller.cards.get(0).pills.length === 2)
        if (data.lang === "en")
            compare(s.controller.cards.get(0).pills.map(p => p.label), ["All guests", "zoe@example.com"])
        waitForRendering(s)
        mouseClick(child(child(child(s, "card_Work"), "pill_0"), "pillRemove"))
        settle(s)
        compare(rig.allowed("Work").sort(), [12, 4294967295].sort())
        tryVerify(() => s.controller.cards.get(0).pills.length === 1)
    }

    function test_folder_access_without_sharers() {
        rig.mkdir("Work")
        rig.setShares([{ path: folderOf("Work"), origin: "user", files: 0 }])
        const s = make()
        tryVerify(() => s.controller.cards.count === 1)
        s.controller.openAccess("Work")
        compare(s.controller.accessRows.count, 0)
        compare(s.controller.accessEmptyNote, "Nobody has this device shared yet. Share it first in the web console (console.torvane.app).")
        s.controller.applyAccess()
        compare(s.controller.accessShare, "")
        compare(rig.allowed("Work"), [])
    }

    function test_received_backups_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function test_received_backups(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        fillFixture()
        const s = make(1000)
        tryVerify(() => s.controller.receivedLoaded && s.controller.received.count === 2)
        const r = s.controller.received.rows()
        compare(r.map(d => d.device), ["Galaxy S24", "Pixel 8"])
        if (data.lang === "en") {
            compare(r[0].chips, ["Photos 2"])
            compare(r[0].line, "Received into Photos · 1000 B · last received 12/15 08:10")
            compare(r[1].line, "Received into Photos/ann · 300 B · last received 11/2 07:00")
            compare(r[1].chips, ["Voice recordings 1"])
        }
        tryVerify(() => s.controller.tiles.get(2).value === "2")
        settle(s)
        shot(s, "received_backups_" + data.palette + "_" + data.lang)
        mouseClick(child(child(s, "received_Pixel 8"), "receivedLine"))  // the line is not a link
        compare(rig.opened, [])
    }

    // A computer of the account backing up here (<share>/<its name>/<folder>/...): counted as a
    // received backup once its files are there, one chip per backed-up folder.
    function test_received_computer_backups_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_received_computer_backups(data) {
        verify(Fixtures.useLanguage(data.lang))
        rig.setDevices([{ name: "vm-2", ipv4: "100.64.0.2", seen: 5 }], "100.64.0.1")
        rig.putFile("Backup/vm-2/Documents/a.txt", 100, "2026-12-16T09:05:00")
        rig.putFile("Backup/vm-2/Documents/b.txt", 200, "2026-12-16T09:06:00")
        rig.putFile("Backup/vm-2/Pictures/c.png", 300, "2026-12-16T09:07:00")
        rig.putFile("Backup/Projects/notes.txt", 1, "2026-12-16T09:00:00")
        rig.setShares([{ path: folderOf("Backup"), origin: "user", files: 4 }])
        const s = make(1000)
        tryVerify(() => s.controller.receivedLoaded && s.controller.received.count === 1)
        const r = s.controller.received.rows()
        compare(r[0].device, "vm-2")
        compare(r[0].chips, ["Documents 2", "Pictures 1"])
        tryVerify(() => s.controller.tiles.get(2).value === "1")
        settle(s)
        shot(s, "received_computer_backups_" + data.tag)
        Fixtures.useLanguage("en")
    }

    function test_received_backups_empty_and_card_figures() {
        rig.putFile("Docs/a.txt", 1024, "2026-12-16T09:05:00")
        rig.setShares([{ path: folderOf("Docs"), origin: "user", files: 1 }])
        const s = make()
        tryVerify(() => s.controller.receivedLoaded)
        compare(child(s, "receivedState").text, "No backups received yet.")
        compare(s.controller.tiles.get(2).value, "0")
        tryVerify(() => s.controller.cards.get(0).counts === "1 file · 1 KB", 5000, s.controller.cards.get(0).counts)
        compare(s.controller.cards.get(0).latest, "Last change: a.txt · Today 09:05")
    }

    function test_mount_list_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function mountCard(s, key) { return s.controller === null ? null : findChild(s, "mount_" + key) }
    function cardOf(list, key) { return list.controller.cards.rows().find(c => c.key === key) }
    function test_mount_list(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.resetMounts()
        rig.section = 2
        rig.setMountFaults(["100.64.0.5"], [])
        rig.setListing({ "100.64.0.4": ["Photos", "회의 자료"], "100.64.0.5": ["Work"] }, ["100.64.0.3"])
        rig.setDevices([
            { name: "Desk", ipv4: "100.64.0.2" },
            { name: "Laptop", ipv4: "100.64.0.3", seen: 3 },
            { name: "NAS Box", ipv4: "100.64.0.4", seen: 3 },
            { name: "Studio", ipv4: "100.64.0.5", seen: 3 },
            { name: "Guest PC", ipv4: "100.64.0.9", seen: 1, fromAccount: 77, caps: 2 }
        ], "100.64.0.1")
        const s = createTemporaryObject(sectionComp, testCase, { width: 1000 })
        const list = child(s, "mountList")
        compare(list.controller.cards.rows().map(c => c.key), ["100.64.0.2", "100.64.0.3", "100.64.0.4", "100.64.0.5"])
        tryVerify(() => rig.listings >= 4)
        const tag = data.palette + "_" + data.lang
        if (data.lang === "en") {
            compare(cardOf(list, "100.64.0.3").status, "Checking shared folders…")
            compare(cardOf(list, "100.64.0.2").status, "Offline — you can connect once the device is on")
        }
        waitForRendering(s)
        shot(s, "mount_checking_" + tag)
        shot(s, "mount_offline_" + tag)

        rig.release()
        tryVerify(() => list.controller.running === 0)
        if (data.lang === "en") {
            compare(cardOf(list, "100.64.0.3").status, "No response — couldn't reach the device (different from having no shares)")
            compare(cardOf(list, "100.64.0.4").status, "2 shared folders · Photos, 회의 자료")
            compare(cardOf(list, "100.64.0.5").status, "Shared folder: Work")
        }
        verify(!cardOf(list, "100.64.0.3").showConnect)
        waitForRendering(s)
        shot(s, "mount_no_response_" + tag)
        shot(s, "mount_shares_" + tag)

        mouseClick(child(child(s, "mount_100.64.0.4"), "mountAction"))
        tryVerify(() => list.controller.running === 0)
        verify(cardOf(list, "100.64.0.4").connected)
        compare(cardOf(list, "100.64.0.4").folder, "/home/user/Torvane/NAS Box")
        mouseClick(child(child(s, "mount_100.64.0.5"), "mountAction"))
        tryVerify(() => list.controller.running === 0)
        verify(!cardOf(list, "100.64.0.5").connected)
        if (data.lang === "en") {
            compare(cardOf(list, "100.64.0.5").error, "Cannot reach 100.64.0.5: Connection refused")
        }
        waitForRendering(s)
        shot(s, "mount_connected_" + tag)
        shot(s, "mount_error_" + tag)
        if (data.lang !== "en")
            return

        mouseClick(child(child(s, "mount_100.64.0.4"), "mountAction"))
        tryVerify(() => rig.mountOpened.length === 1)
        compare(rig.mountOpened, ["/home/user/Torvane/NAS Box"])

        // A disconnect that fails leaves the card connected with the error.
        rig.setMountFaults([], ["100.64.0.4"])
        list.controller.disconnectDevice("100.64.0.4")
        tryVerify(() => list.controller.running === 0)
        verify(cardOf(list, "100.64.0.4").connected)
        compare(cardOf(list, "100.64.0.4").error, "Disconnect failed: fusermount3: failed to unmount: Device or resource busy")
        rig.setMountFaults([], [])
        list.controller.disconnectDevice("100.64.0.4")
        tryVerify(() => list.controller.running === 0)
        verify(!cardOf(list, "100.64.0.4").connected)
        compare(cardOf(list, "100.64.0.4").error, "")
        compare(toastText(s), "Disconnected NAS Box")

        // Probing only while the section is shown; back on it one pass at once.
        rig.section = 0
        list.controller.reevaluate()
        verify(!list.controller.probing)
        const before = rig.listings
        rig.section = 2
        list.controller.reevaluate()
        verify(list.controller.probing)
        tryVerify(() => rig.listings > before)
    }

    function test_mount_restored_at_start() {
        rig.resetMounts()
        rig.section = 2
        rig.setMountFaults([], [])
        rig.setListing({ "100.64.0.4": ["Photos"] }, [])
        rig.setDevices([{ name: "NAS Box", ipv4: "100.64.0.4", seen: 3 }], "100.64.0.1")
        const first = createTemporaryObject(sectionComp, testCase, { width: 1000 })
        const list = child(first, "mountList")
        tryVerify(() => list.controller.running === 0)
        list.controller.connectDevice("100.64.0.4")
        tryVerify(() => list.controller.running === 0 && cardOf(list, "100.64.0.4").connected)
        first.destroy()
        const again = createTemporaryObject(sectionComp, testCase, { width: 1000 })
        const restored = child(again, "mountList")
        tryVerify(() => cardOf(restored, "100.64.0.4").connected)
        compare(cardOf(restored, "100.64.0.4").folderName, "NAS Box")
    }

    function test_failed_unmount_is_not_replaced_by_the_key_retry() {
        rig.resetMounts()
        rig.section = 2
        const ula = rig.ulaOf(0)
        const answers = {}
        answers[ula] = ["Photos"]
        rig.setListing(answers, [])
        rig.setDevices([{ name: "NAS Box", ipv4: "100.64.0.4", seen: 3 }], "100.64.0.1")
        rig.setMountFaults([], [ula])
        const s = createTemporaryObject(sectionComp, testCase, { width: 1000 })
        const list = child(s, "mountList")
        tryVerify(() => list.controller.running === 0 && cardOf(list, "100.64.0.4").showConnect)
        list.controller.connectDevice("100.64.0.4")
        tryVerify(() => list.controller.running === 0 && cardOf(list, "100.64.0.4").connected)
        list.controller.disconnectDevice("100.64.0.4")
        tryVerify(() => list.controller.running === 0)
        verify(cardOf(list, "100.64.0.4").connected, "still mounted at the IPv6 host")
        compare(cardOf(list, "100.64.0.4").error, "Disconnect failed: fusermount3: failed to unmount: Device or resource busy")
    }
}
