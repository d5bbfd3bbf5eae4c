import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Backup
import Torvane.Testing

// The backup section against a stand-in of the service's backup commands: the layout at 899 and
// 900 in both palettes and three languages, the target dialog's views and choice, the folder
// operations with their dialogs, Check now and the switch, and the index search.
ScreenTestCase {
    id: testCase
    name: "BackupSection"
    width: 1000; height: 900

    readonly property var rig: Fixtures.get("rig")

    Component {
        id: sectionComp
        BackupDesktopSection {}
    }

    function init() {
        rig.drop()
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        rig.setStatusError("")
        rig.setQueryError("")
        rig.setStatus({ phase: "watching", watching: 2, roots: 2, indexed: 3, pending: 0 })
        rig.setConfig({ enabled: true, target_host: "100.64.0.7", target_share: "Backup", target_label: "NAS box",
                        my_device: "studio-pc",
                        roots: [{ id: "r1", name: "Photos", path: "/home/u/Photos", excludes: [] },
                                { id: "r2", name: "문서", path: "/home/u/문서", excludes: [] }] })
        rig.setRows([])
        rig.nextFolder = ""
        rig.drives = []
        rig.setDevices([])
        rig.setListing({})
    }
    function cleanup() { rig.release() }

    function makeSection(w) {
        const s = createTemporaryObject(sectionComp, testCase,
                                        { width: w || 900, height: 860, controller: rig.controller(), query: rig.query() })
        tryVerify(() => s.controller.hasStatus, 20000)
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
    function sent() { return rig.requests("set_backup_config").length }
    function rootNames() { return rig.config().roots.map(r => r.name) }
    function settle(s) { tryVerify(() => !s.controller.busy, 20000) }
    // Positioners and layouts place new items at the next polish; a click before it lands on
    // whatever still sits at the old place (a new card at the top of its column, say).
    function laidOut(item) {
        if (isPolishScheduled(item)) return false
        for (let i = 0; i < item.children.length; ++i)
            if (!laidOut(item.children[i])) return false
        return true
    }
    function tap(item) {
        let top = item
        while (top.parent) top = top.parent
        tryVerify(() => laidOut(top), 20000, "laid out before the click")
        mouseClick(item)
    }

    // Every palette and language with TORVANE_BACKUP_MATRIX=all (the long run), else a few.
    function looks() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const lang of ["ko", "en", "ja"])
                if (rig.fullMatrix || (palette === "light" && lang === "en") || (palette === "dark" && lang === "ko"))
                    rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }
    function test_layout_data() {
        const rows = []
        for (const look of looks())
            for (const w of [899, 900])
                rows.push({ tag: w + "_" + look.tag, palette: look.palette, lang: look.lang, w: w })
        return rows
    }
    function test_layout(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.setStatus({ phase: "uploading", watching: 1, roots: 2, indexed: 1, pending: 12, last_error: "",
                        root_states: [{ id: "r2", state: "partial", detail: "3 files could not be read" }] })
        rig.setRows([{ root: "r1", dest: "x", path: "2025/beach.jpg", size: 5242880, uploaded_ms: 1767139200000, source_exists: true },
                     { root: "r2", dest: "y", path: "보고서.docx", size: 1536, uploaded_ms: 1767225000000, source_exists: false }])
        const s = makeSection(data.w)
        tryVerify(() => s.query.rows.length === 2, 20000)
        const tiles = [child(s, "tileSwitch"), child(s, "tileFiles"), child(s, "tileTarget"), child(s, "tileNow")]
        const folders = child(s, "folderColumn"), target = child(s, "targetColumn")
        if (data.w >= 900) {
            compare(tiles[3].y, tiles[0].y)
            compare(target.y, folders.y)
            verify(target.x > folders.x + folders.width)
        } else {
            verify(tiles[2].y > tiles[0].y)
            compare(tiles[1].y, tiles[0].y)
            verify(target.y > folders.y)
            compare(target.x, folders.x)
        }
        compare(tiles[3].progress, 0.6)
        if (data.lang === "en") {
            compare(child(s, "phaseLine").text, "Sending — 12 left")
            compare(tiles[3].sub, "12 left")
            compare(tiles[1].sub, "file")
        }
        verify(shown(child(s, "rootCard_문서"), "permissionsButton"))
        verify(!shown(child(s, "rootCard_Photos"), "permissionsButton"))
        shot(s, "backup_" + data.w + "_" + data.palette + "_" + data.lang)
    }

    function test_unreachable_then_read() {
        rig.setStatusError("engine starting")
        const s = createTemporaryObject(sectionComp, testCase,
                                        { width: 900, height: 600, controller: rig.controller(), query: rig.query() })
        tryCompare(child(s, "backupLoading"), "text", "Couldn't reach the backup service.\nget_backup_status failed: engine starting", 20000)
        shot(s, "backup_unreachable_light_en")
        rig.setStatusError("")
        tryVerify(() => s.controller.hasStatus, 20000)
        verify(!shown(s, "backupLoading"))
        verify(shown(s, "tiles"))
    }

    function test_target_dialog_data() { return looks() }
    function test_target_dialog(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.setConfig({ enabled: true, roots: [{ id: "r1", name: "Photos", path: "/home/u/Photos", excludes: [] }] })
        rig.setDevices([
            { virtual_id: 2, device_name: "laptop", os_info: "Linux", ipv4: "100.64.0.2", last_seen_ago_secs: 3 },
            { virtual_id: 3, device_name: "", os_info: "Windows", ipv4: "100.64.0.3", last_seen_ago_secs: 10,
              shared_from_account: 77, shared_from_email: "kim@example.org", shared_capabilities: 1 },
            { virtual_id: 4, device_name: "phone", os_info: "Android 14", ipv4: "100.64.0.4", last_seen_ago_secs: 1 },
            { virtual_id: 5, device_name: "old pc", os_info: "Windows", ipv4: "100.64.0.5", last_seen_ago_secs: 300 },
            { virtual_id: 6, device_name: "no folders bit", ipv4: "100.64.0.6", last_seen_ago_secs: 1,
              shared_from_account: 78, shared_from_email: "lee@example.org", shared_capabilities: 2 }])
        // Device 3 belongs to another account: it is asked at its ULA.
        rig.setListing({ "100.64.0.2": "hold", "fd2f:9c0a:71e4:0:0:0:0:3": ["Docs"] })
        const s = makeSection(900)
        verify(!s.controller.runnable)
        verify(!child(s, "checkNowButton").enabled)
        tap(child(s, "chooseTargetButton"))
        const dialog = child(s, "targetDialog")
        tryVerify(() => dialog.visible)
        verify(shown(dialog, "targetSearching"))
        shot(s, "backup_target_searching_" + data.palette + "_" + data.lang)

        rig.setListing({ "100.64.0.2": ["Backups", "Media", "Projects"], "fd2f:9c0a:71e4:0:0:0:0:3": ["Docs"] })
        rig.release()
        // The held probe fails on its release; the next scan lists both devices.
        tryVerify(() => !s.controller.targetScan.scanning, 20000)
        compare(s.controller.targetScan.ownTargets.count, 0)
        tap(child(dialog, "closeButton"))
        tryVerify(() => !dialog.visible)
        tap(child(s, "chooseTargetButton"))
        tryVerify(() => s.controller.targetScan.found, 20000)
        compare(s.controller.targetScan.ownTargets.rows().map(t => t.name), ["laptop"])
        compare(s.controller.targetScan.sharedTargets.count, 1)
        if (data.lang === "en") {
            compare(s.controller.targetScan.ownTargets.get(0).count, "3 folders ›")
            compare(s.controller.targetScan.sharedTargets.get(0).count, "1 folder ›")
            compare(s.controller.targetScan.sharedTargets.get(0).name, "device 3")
            compare(s.controller.targetScan.sharedTargets.get(0).subtitle, "Online · shared by kim@example.org")
        }
        shot(s, "backup_target_devices_" + data.palette + "_" + data.lang)

        tap(child(dialog, "device_laptop"))
        tryVerify(() => shown(dialog, "targetShares"))
        shot(s, "backup_target_shares_" + data.palette + "_" + data.lang)
        const before = sent()
        tap(child(dialog, "share_Media"))
        tryVerify(() => !dialog.visible)
        tryVerify(() => sent() === before + 1, 20000)
        settle(s)
        const cfg = rig.config()
        compare(cfg.target_host, "100.64.0.2")
        compare(cfg.target_share, "Media")
        compare(cfg.target_label, "laptop")
        compare(cfg.my_device, "studio-pc")
        compare(cfg.enabled, true)
        compare(cfg.roots.map(r => r.path), ["/home/u/Photos"])
        tryVerify(() => s.controller.runnable, 20000)
        verify(child(s, "checkNowButton").enabled)
    }

    function test_target_nothing_found_data() { return looks() }
    function test_target_nothing_found(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.setDevices([{ virtual_id: 2, device_name: "laptop", ipv4: "100.64.0.2", last_seen_ago_secs: 3 }])
        rig.setListing({ "100.64.0.2": [] })
        const s = makeSection(900)
        const before = sent()
        tap(child(s, "chooseTargetButton"))
        const dialog = child(s, "targetDialog")
        tryVerify(() => shown(dialog, "targetNothing"), 20000)
        compare(child(dialog, "dialog").actions.length, 2)
        shot(s, "backup_target_nothing_" + data.palette + "_" + data.lang)
        rig.setListing({ "100.64.0.2": ["Backups"] })
        tap(child(dialog, "action1"))  // Search again
        tryVerify(() => shown(dialog, "targetDevices"), 20000)
        tap(child(dialog, "action0"))  // Cancel
        tryVerify(() => !dialog.visible)
        compare(sent(), before)
    }

    function test_folder_list() {
        rig.setConfig({ enabled: true, target_host: "100.64.0.7", target_share: "Backup", target_label: "NAS box", roots: [] })
        const s = makeSection(900)
        verify(shown(s, "noFolders"))
        for (const p of ["/home/u/Photos", "/mnt/disk/Photos", "/srv/Photos"]) {
            rig.nextFolder = p
            tap(child(s, "addFolderButton"))
            tryVerify(() => rig.config().roots.some(r => r.path === p), 20000)
            settle(s)
        }
        compare(rootNames(), ["Photos", "Photos2", "Photos3"])
        tryCompare(s.controller.roots, "count", 3, 20000)

        const before = sent()
        rig.nextFolder = "/srv/Photos"
        tap(child(s, "addFolderButton"))
        tryCompare(child(s, "toastText"), "text", "This folder is already being backed up")
        compare(child(s, "backupToast").color, Theme.danger)

        rig.nextFolder = "/proc"
        tap(child(s, "addFolderButton"))
        const verdict = child(s, "verdictDialog")
        tryVerify(() => verdict.visible)
        compare(child(verdict, "dialog").actions, ["Cancel"])
        shot(s, "backup_verdict_system_light_en")
        tap(child(verdict, "action0"))
        tryVerify(() => !verdict.visible)
        compare(sent(), before)

        rig.nextFolder = "/"
        tap(child(s, "addFolderButton"))
        tryVerify(() => verdict.visible)
        compare(child(verdict, "dialog").actions, ["Cancel", "Add anyway"])
        shot(s, "backup_verdict_volume_light_en")
        tap(child(verdict, "action1"))
        tryVerify(() => rootNames().length === 4, 20000)
        settle(s)
        compare(rig.config().roots[3].path, "/")

        // Removing the second keeps the others in their order.
        tryCompare(s.controller.roots, "count", 4, 20000)
        tap(child(child(s, "rootCard_Photos2"), "excludeButton"))
        const remove = child(s, "removeDialog")
        tryVerify(() => remove.visible)
        shot(s, "backup_verdict_remove_light_en")
        tap(child(remove, "action1"))
        tryVerify(() => rootNames().length === 3, 20000)
        settle(s)
        compare(rig.config().roots.map(r => r.path), ["/home/u/Photos", "/srv/Photos", "/"])
    }

    function test_verdicts_data() { return looks() }
    function test_verdicts(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        rig.drives = ["/", "/mnt/usb"]
        const s = makeSection(900)
        tap(child(s, "entireDriveButton"))
        const drives = child(s, "driveDialog")
        tryVerify(() => drives.visible)
        shot(s, "backup_verdict_drives_" + data.palette + "_" + data.lang)
        tap(child(drives, "drive_/mnt/usb"))
        const verdict = child(s, "verdictDialog")
        tryVerify(() => verdict.visible)
        compare(child(verdict, "dialog").actions.length, 2)
        shot(s, "backup_verdict_volume_" + data.palette + "_" + data.lang)
        tap(child(verdict, "action1"))
        tryVerify(() => rig.config().roots.length === 3, 20000)
        compare(rig.config().roots[2].path, "/mnt/usb")
    }

    function test_no_drives_toast() {
        const s = makeSection(900)
        tap(child(s, "entireDriveButton"))
        tryCompare(child(s, "toastText"), "text", "No attached drives found")
        verify(!child(s, "driveDialog").visible)
    }

    // The heading (the phase line) is never cut, in any language, at the section's width in the
    // window's first size (1100 less the rail) and at the narrowest two-column width.
    function test_heading_whole_data() {
        const rows = []
        for (const lang of ["ko", "en", "zh", "zh_Hant", "ja"])
            for (const w of [900, 1046])
                rows.push({ tag: w + "_" + lang, lang: lang, w: w })
        return rows
    }
    function test_heading_whole(data) {
        verify(Fixtures.useLanguage(data.lang))
        const s = makeSection(data.w)
        tap(child(s, "autoSwitch"))
        tryVerify(() => rig.config().enabled === false, 20000)
        settle(s)
        const phase = child(s, "phaseLine")
        tryVerify(() => !child(s, "checkNowButton").enabled, 20000)
        waitForRendering(s)
        verify(!phase.truncated, phase.text)
        verify(phase.y + phase.height <= child(s, "checkNowButton").parent.height)
        shot(s, "backup_heading_off_" + data.w + "_" + data.lang)
    }

    function test_switch_and_check_now() {
        const s = makeSection(900)
        verify(child(s, "checkNowButton").enabled)
        tap(child(s, "checkNowButton"))
        tryCompare(child(s, "toastText"), "text", "Check once now")
        compare(child(s, "backupToast").color, Theme.success)
        compare(rig.requests("backup_now").length, 1)
        tap(child(s, "autoSwitch"))
        tryVerify(() => rig.config().enabled === false, 20000)
        settle(s)
        compare(rig.config().roots.length, 2)
        tryVerify(() => !child(s, "checkNowButton").enabled, 20000)
        compare(child(s, "phaseLine").text, "Set a folder and turn it on, and its contents are kept automatically")
        compare(child(s, "tileNow").value, "Off")
    }

    function test_denied_root() {
        rig.setStatus({ phase: "scanning", watching: 0, roots: 2, indexed: 0,
                        root_states: [{ id: "r1", state: "denied", detail: "Permission denied" }] })
        const s = makeSection(900)
        compare(child(s, "phaseLine").text, "1 folder(s) blocked by permissions — [Open permissions] below")
        const now = child(s, "tileNow")
        compare(now.value, "Permission needed")
        compare(now.iconName, "warning")
        compare(now.valueColor, Theme.danger)
        compare(child(child(s, "rootCard_Photos"), "rootBadge").text, "Permission needed")
        tap(child(child(s, "rootCard_Photos"), "permissionsButton"))
        tryCompare(child(s, "toastText"), "text",
                   "Permission to read this folder is required — check access in the folder's properties")
        shot(s, "backup_denied_light_en")
    }

    // The empty search at start came before anything was indexed: once the status counts files,
    // the panel asks again and lists them without anything typed.
    function test_empty_search_follows_the_index_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_empty_search_follows_the_index(data) {
        verify(Fixtures.useLanguage(data.lang))
        rig.setRows([])
        rig.setStatus({ phase: "watching", watching: 1, roots: 1, indexed: 0, pending: 0 })
        const s = makeSection(900)
        tryVerify(() => s.query.answered && shown(s, "queryEmpty"), 20000)
        rig.setRows([{ root: "r1", dest: "x", path: "Docs/a.txt", size: 10, uploaded_ms: 1767222000000, source_exists: true },
                     { root: "r1", dest: "x", path: "Docs/b.txt", size: 20, uploaded_ms: 1767222000000, source_exists: true },
                     { root: "r1", dest: "x", path: "Docs/c.txt", size: 30, uploaded_ms: 1767222000000, source_exists: true }])
        rig.setStatus({ phase: "watching", watching: 1, roots: 1, indexed: 3, pending: 0 })
        tryVerify(() => s.query.rows.length === 3, 20000)
        compare(child(s, "searchField").text, "")
        verify(!shown(s, "queryEmpty"))
        settle(s)
        shot(s, "backup_browse_indexed_" + data.tag)
        Fixtures.useLanguage("en")
    }

    function test_search() {
        rig.setRows([{ root: "r1", dest: "x", path: "a/report.pdf", size: 1023, uploaded_ms: 1767222000000, source_exists: true }])
        const s = makeSection(900)
        tryVerify(() => s.query.rows.length === 1, 20000)
        const first = rig.requests("query_backup_index").length
        const field = child(s, "searchField")
        tap(field)
        tryVerify(() => field.activeFocus)
        for (const k of "repor")
            keyClick(k)
        compare(field.text, "repor")
        tryVerify(() => s.query.rows.length === 1 && rig.requests("query_backup_index").length > first, 20000)
        tryVerify(() => rig.requests("query_backup_index").slice(-1)[0].query === "repor", 20000)
        // One query for the five keys: an earlier text would have gone out before this one.
        const qs = rig.requests("query_backup_index")
        compare(qs.length, first + 1)
        compare(qs[qs.length - 1].query, "repor")
        compare(qs[qs.length - 1].limit, 200)
        compare(s.query.rows[0].line, "a · 1023 B · 12/31 23:00")

        rig.setQueryError("index busy")
        keyClick("t")
        tryCompare(child(s, "queryEmptyText"), "text", "Couldn't reach the backup service.\nquery_backup_index failed: index busy", 20000)
        verify(shown(s, "queryEmpty"))
    }
}
