import QtQuick
import QtTest
import Torvane.Core
import Torvane.Devices
import Torvane.Kit
import Torvane.Shell
import Torvane.Testing

// The home shell in its layouts, the rail and the drawer, the blank pane, the connection landing
// and the devices section, over AppState set by the probe.
ScreenTestCase {
    id: testCase
    name: "HomeShell"
    width: 1000; height: 700

    Component { id: shellComp; HomeShell { width: 1000; height: 700 } }
    Component { id: devicesComp; DevicesSection { height: 900 } }
    Component { id: newRoomComp; NewRoomDialog { width: 700; height: 600 } }
    Component { id: spyComp; SignalSpy {} }
    Component { id: veskComp; VeskMark { width: 118; height: 118 } }
    Component { id: wordComp; QoWordmark { height: 24; width: implicitWidth } }

    readonly property var probe: Fixtures.get("probe")
    readonly property int keyLeft: 0x01000012  // Qt.Key_Left and Qt.AltModifier (qmllint 6.4 lacks them)
    readonly property int altModifier: 0x08000000

    function languageRows() {
        const rows = []
        for (const l of ["ko", "en", "zh", "zh_Hant", "ja"])
            rows.push({ tag: l, lang: l })
        return rows
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        probe.reset()
    }
    function shown(item, name) {
        const found = findChild(item, name)
        return found !== null && found.visible
    }
    function visibleChild(item, name) {
        // The first visible item of that name (the landing exists once per layout).
        const stack = [item]
        while (stack.length > 0) {
            const it = stack.pop()
            if (it.objectName === name && it.visible)
                return it
            for (let i = 0; i < it.children.length; ++i)
                stack.push(it.children[i])
        }
        return null
    }
    function makeShell(w) {
        const s = createTemporaryObject(shellComp, testCase, { width: w })
        waitForRendering(s)
        return s
    }

    function test_layouts_at_599_and_600_data() {
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            rows.push({ tag: palette, palette: palette })
        return rows
    }
    function test_layouts_at_599_and_600(data) {
        verify(Theme.usePalette(data.palette))
        const s = makeShell(600)
        verify(s.wide)
        verify(shown(s, "rail"))
        verify(visibleChild(s, "connectLanding") !== null)
        shot(s, "home_wide_" + data.palette)
        s.width = 599
        waitForRendering(s)
        verify(!s.wide)
        verify(!shown(s, "rail"))
        verify(visibleChild(s, "connectLanding") !== null)
        shot(s, "home_narrow_" + data.palette)
    }

    function test_resizing_keeps_section_state() {
        const s = makeShell(900)
        mouseClick(findChild(s, "rail_devices"))
        compare(s.controller.section, 0)
        compare(s.controller.mobile, HomeShellController.SectionView)
        const section0 = findChild(s, "section0")
        verify(section0.visible)
        s.width = 500
        waitForRendering(s)
        compare(s.controller.section, 0)
        compare(findChild(s, "section0"), section0)  // the same instance, moved
        verify(section0.visible)
        s.width = 900
        verify(section0.visible)
    }

    function test_rail_connect_only_selected_on_landing_and_collapse() {
        const s = makeShell(900)
        verify(findChild(s, "rail_connect").selected)
        for (const n of ["rail_projects", "rail_myAi", "rail_cloud", "rail_backup", "rail_devices", "rail_settings"])
            verify(!findChild(s, n).selected, n)
        const rail = findChild(s, "rail")
        verify(ShellNav.railCollapsed)
        tryCompare(rail, "width", 54)
        mouseClick(findChild(s, "railToggle"))
        verify(!ShellNav.railCollapsed)
        tryCompare(rail, "width", 212)
        shot(s, "home_wide_rail_open")
        // Soon items do nothing.
        verify(!findChild(s, "rail_talk").enabled)
        mouseClick(findChild(s, "rail_cloud"))
        verify(findChild(s, "rail_cloud").selected)
        verify(!findChild(s, "rail_connect").selected)
        // A new rail keeps the choice.
        const again = makeShell(900)
        tryCompare(findChild(again, "rail"), "width", 212)
    }

    function test_foot_address_only_while_tunnel_up() {
        ShellNav.railCollapsed = false
        const s = makeShell(900)
        const line = findChild(s, "railDeviceLine")
        verify(line.text.indexOf("100.64.3.4") < 0)
        probe.setTunnel(1, "100.64.3.4")   // starting: the address known, not up
        verify(line.text.indexOf("100.64.3.4") < 0)
        probe.setTunnel(2, "100.64.3.4")
        verify(line.text.indexOf("  ·  100.64.3.4") > 0)
    }

    function test_drawer_items_and_log() {
        const s = makeShell(500)
        const drawer = findChild(s, "drawer")
        drawer.open()
        tryCompare(drawer, "position", 1)
        const account = findChild(drawer.contentItem, "drawerAccount")
        compare(account.text, "mina@example.com")
        probe.setTunnel(1, "100.64.3.4")
        verify(findChild(drawer.contentItem, "drawerDeviceLine").text.indexOf("100.64.3.4") > 0)
        waitForRendering(s)
        shot(s, "drawer_light")
        Theme.usePalette("dark")
        waitForRendering(s)
        shot(s, "drawer_dark")
        Theme.usePalette("light")
        mouseClick(findChild(drawer.contentItem, "drawer_cloud"))
        compare(s.controller.section, 2)
        compare(ShellNav.drawerSelection, ShellNav.Cloud)
        tryCompare(drawer, "position", 0)
        // My AI: the lists page with the chats tab and the blank pane raised.
        drawer.open()
        tryCompare(drawer, "position", 1)
        mouseClick(findChild(drawer.contentItem, "drawer_myAi"))
        compare(s.controller.mobile, HomeShellController.ChatsView)
        verify(ShellNav.blankPane)
        compare(ShellNav.listTab, ShellNav.Chats)
    }

    function test_narrow_back_goes_to_the_lists() {
        const s = makeShell(500)
        s.controller.drawerTap("devices")
        compare(s.controller.mobile, HomeShellController.SectionView)
        verify(findChild(s, "section0").visible)
        s.forceActiveFocus()
        keyClick(testCase.keyLeft, testCase.altModifier)
        compare(s.controller.mobile, HomeShellController.ChatsView)
        compare(s.controller.section, 0)
        // On the lists page a back request is not taken.
        keyClick(testCase.keyLeft, testCase.altModifier)
        compare(s.controller.mobile, HomeShellController.ChatsView)
    }

    function test_blank_pane_in_five_languages_data() {
        return testCase.languageRows()
    }
    function test_blank_pane_in_five_languages(data) {
        verify(Fixtures.useLanguage(data.lang))
        const s = makeShell(1000)
        mouseClick(findChild(s, "rail_myAi"))
        verify(s.controller.blank)
        verify(shown(s, "blankPane"))
        verify(!findChild(s, "section4").visible)
        verify(shown(s, "sectionHeader"))   // the header shows even for My AI
        waitForRendering(s)
        shot(s, "blank_" + data.lang)
        mouseClick(findChild(s, "rail_devices"))
        verify(!s.controller.blank)
    }

    // The connection landing has the wide box to itself; the blank pane's "Choose from the list"
    // lights up the list beside it, and in the narrow layout goes to the lists page.
    function test_landing_without_lists_and_the_choose_pill() {
        const s = makeShell(1000)
        compare(s.controller.mobile, HomeShellController.ConnectView)
        verify(!shown(s, "sidebar"))
        mouseClick(findChild(s, "rail_myAi"))
        verify(shown(s, "blankPane"))
        verify(shown(s, "sidebar"))
        const card = findChild(s, "sidebarListCard")
        const before = card.border.width
        const pill = findChild(s, "blankChooseFromList")
        mouseClick(pill.parent)
        tryVerify(() => card.border.width > before)
        tryVerify(() => card.border.width === before, 5000)
        s.width = 500
        waitForRendering(s)
        s.controller.raiseBlank()
        waitForRendering(s)
        mouseClick(findChild(s, "blankChooseFromList").parent)
        compare(s.controller.mobile, HomeShellController.ChatsView)
    }

    // The stock menu under the rooms tab's "+" takes the palette's colours.
    function test_add_menu_follows_the_palette_data() {
        return [{ tag: "dark_en", palette: "dark", lang: "en" }, { tag: "dark_ja", palette: "dark", lang: "ja" },
                { tag: "midnight_zh", palette: "midnight", lang: "zh" }]
    }
    function test_add_menu_follows_the_palette(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        const s = makeShell(1000)
        mouseClick(findChild(s, "rail_projects"))
        const add = findChild(s, "sidebarAdd")
        verify(add !== null && add.visible)
        verify(add.rooms)
        waitForRendering(s)
        mouseClick(add)
        const menu = findChild(add, "addMenu")
        verify(menu !== null)
        tryVerify(() => menu.opened)
        const item = menu.itemAt(0)
        compare(item.objectName, "menuNewProject")
        waitForRendering(s)
        verify(Fixtures.contrast(item.palette.windowText, item.palette.window) >= 4.5)
        compare(String(item.palette.window), String(Theme.panel))
        Fixtures.shotWindow(s, "home_add_menu_" + data.tag)
        keyClick(Qt.Key_Escape)
    }

    function test_section_written_from_outside_keeps_landing() {
        const s = makeShell(900)
        AppShell.section = 2
        compare(s.controller.section, 2)
        compare(s.controller.mobile, HomeShellController.ConnectView)
        verify(findChild(s, "rail_connect").selected)
        mouseClick(findChild(s, "rail_backup"))
        compare(s.controller.mobile, HomeShellController.SectionView)
        // The same value again changes nothing: the blank pane stays.
        mouseClick(findChild(s, "rail_myAi"))
        verify(ShellNav.blankPane)
        AppShell.section = 4
        verify(ShellNav.blankPane)
    }

    // A shell rebuilt for a new theme or language shows what the one before showed; a shell made
    // otherwise, and one after the sign-in screen, starts at the landing.
    function test_rebuilt_shell_keeps_its_view() {
        const first = makeShell(900)
        mouseClick(findChild(first, "rail_backup"))
        compare(first.controller.mobile, HomeShellController.SectionView)
        first.destroy()
        probe.switchTheme(true)
        const again = makeShell(900)
        compare(again.controller.mobile, HomeShellController.SectionView)
        compare(again.controller.section, 5)
        again.destroy()
        const plain = makeShell(900)
        compare(plain.controller.mobile, HomeShellController.ConnectView)
        mouseClick(findChild(plain, "rail_backup"))
        plain.destroy()
        probe.showLoginScreen()
        probe.switchTheme(false)
        const fresh = makeShell(900)
        compare(fresh.controller.mobile, HomeShellController.ConnectView)
    }

    // ---- landing

    function test_wait_label_table_data() {
        return [{ tag: "9.9", ms: 9900, want: "9.9s" }, { tag: "10.0", ms: 9999, want: "10.0s" },
                { tag: "10", ms: 10000, want: "10s" }, { tag: "0.0", ms: 0, want: "0.0s" }]
    }
    function test_wait_label_table(data) { compare(probe.waitLabel(data.ms), data.want) }

    function test_error_table_data() {
        return [
            { tag: "adapter-eperm", err: "Failed to create adapter: Operation not permitted (os error 1)",
              title: "Network adapter creation failed (1)", hint: "Administrator rights are required. Check that the torvane service is installed." },
            { tag: "adapter-eacces", err: "Failed to create adapter: Permission denied (os error 13)",
              title: "Network adapter creation failed (13)", hint: "Administrator rights are required. Check that the torvane service is installed." },
            { tag: "adapter-eexist", err: "adapter error: File exists (os error 17)",
              title: "Network adapter creation failed (17)", hint: "A previous network adapter is still present. Remove the torvane adapter with ip link, then try again." },
            { tag: "adapter-ebusy", err: "adapter error: busy (os error 16)",
              title: "Network adapter creation failed (16)", hint: "A previous network adapter is still present. Remove the torvane adapter with ip link, then try again." },
            { tag: "adapter-1260", err: "Failed to create adapter (os error 1260)",
              title: "Network adapter creation failed (1260)", hint: "A security program or policy blocked the driver installation. Allow torvane in your security software, then try again." },
            { tag: "adapter-nocode", err: "adapter error",
              title: "Network adapter creation failed", hint: "Could not create the virtual network adapter. Allow torvane in your security software, then try again." },
            { tag: "capital-OS", err: "Failed to create adapter (OS error 5)",
              title: "Network adapter creation failed", hint: "Could not create the virtual network adapter. Allow torvane in your security software, then try again." },
            { tag: "connection", err: "reset by peer (os error 10054) then (os error 7)",
              title: "Connection failed (10054)", hint: "reset by peer (os error 10054) then (os error 7)" },
            { tag: "absent", err: null, title: "Connection failed", hint: "The cause is unknown" },
        ]
    }
    function test_error_table(data) {
        compare(probe.errorTitle(data.err), data.title)
        compare(probe.errorHint(data.err), data.hint)
    }

    // No language's hint names a security product.
    function test_security_hint_names_no_product_data() { return testCase.languageRows() }
    function test_security_hint_names_no_product(data) {
        verify(Fixtures.useLanguage(data.lang))
        const hint = probe.errorHint("Failed to create adapter (os error 1260)")
        verify(hint.indexOf("360") < 0 && hint.indexOf("火绒") < 0, hint)
        verify(hint.indexOf("torvane") >= 0, hint)
    }

    function test_clean_text() { compare(probe.cleanText("a\u0000b\u0007c\td\n"), "abc\td\n") }

    function test_landing_looks_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const look of ["idle", "connecting", "failed", "connected", "unregistered"])
                rows.push({ tag: look + "_" + palette, palette: palette, look: look })
        return rows
    }
    function test_landing_looks(data) {
        verify(Theme.usePalette(data.palette))
        if (data.look === "connecting") probe.setTunnel(1)
        if (data.look === "failed") probe.setTunnel(3, "", "Failed to create adapter: Permission denied (os error 13)")
        if (data.look === "connected") probe.setTunnel(2, "100.64.3.4")
        if (data.look === "unregistered") probe.setRegistered(false)
        const s = makeShell(900)
        const landing = visibleChild(s, "connectLanding")
        const title = findChild(landing, "landingTitle").text
        const want = { idle: "Disconnected", connecting: "Connecting…", failed: "Network adapter creation failed (13)",
                       connected: "Connected", unregistered: "Disconnected" }[data.look]
        compare(title, want)
        if (data.look === "connected")
            verify(findChild(landing, "landingHost").text.indexOf("  ·  100.64.3.4") > 0)
        compare(findChild(landing, "landingWait").visible, data.look === "connecting")
        if (data.look === "connecting")
            compare(findChild(landing, "landingWait").text, "0.0s")
        // Idle and failed show the product mark in the title's ink over the dashed ring.
        const mark = findChild(landing, "veskMark")
        const still = data.look === "idle" || data.look === "failed" || data.look === "unregistered"
        compare(mark.visible, still)
        if (still) {
            verify(mark.imageLoaded)
            compare(mark.size, 118)
            verify(Qt.colorEqual(mark.color, data.look === "failed" ? Theme.danger : Theme.idleInk), String(mark.color))
        }
        shot(s, "landing_" + data.look + "_" + data.palette)
    }

    // The product mark from its image, and the hub icon in its size and colour when the image
    // cannot be loaded; the two differ.
    function test_product_mark_and_its_fallback() {
        const inks = (img) => {
            let n = 0, other = 0
            for (let y = 0; y < 118; y += 2)
                for (let x = 0; x < 118; x += 2) {
                    const c = img.pixel(x, y)
                    if (c.a < 0.5) continue
                    if (c.r > 0.8 && c.g < 0.2 && c.b < 0.2) ++n
                    else ++other
                }
            return [n, other]
        }
        const mark = createTemporaryObject(veskComp, testCase, { color: "#ff0000" })
        const broken = createTemporaryObject(veskComp, testCase, { color: "#ff0000", x: 130,
                                                                     source: ":/torvane/brand/missing.svg" })
        verify(mark.imageLoaded)
        verify(!broken.imageLoaded)
        waitForRendering(mark)
        waitForRendering(broken)
        const a = grabImage(mark), b = grabImage(broken)
        const ia = inks(a), ib = inks(b)
        verify(ia[0] > 200, "mark: " + ia)
        verify(ib[0] > 50, "hub: " + ib)
        let differ = 0
        for (let y = 0; y < 118; y += 2)
            for (let x = 0; x < 118; x += 2)
                differ += (a.pixel(x, y).g < 0.2) !== (b.pixel(x, y).g < 0.2) ? 1 : 0
        verify(differ > 100, "the fallback looks like the mark: " + differ)
        // The mark's body arches over the top middle.
        verify(a.pixel(59, 8).g < 0.2)
    }

    function test_wordmark_reads_as_the_product_name() {
        const w = createTemporaryObject(wordComp, testCase)
        compare(w.Accessible.name, "torvane")
        compare(w.Accessible.role, Accessible.StaticText)
        fuzzyCompare(w.width, 24 * 2.107646, 0.001)
    }

    function test_wait_line_on_injected_clock() {
        probe.setNow(1700000000000)
        probe.setHideDelay(400)   // the 5 s of the app, shortened
        const s = makeShell(900)
        const landing = visibleChild(s, "connectLanding")
        const wait = findChild(landing, "landingWait")
        probe.setTunnel(1)
        verify(wait.visible)
        probe.setNow(1700000009900)
        tryCompare(wait, "text", "9.9s")
        probe.setNow(1700000010000)
        tryCompare(wait, "text", "10s")
        // Up: the final time stays.
        probe.setNow(1700000012300)
        probe.setTunnel(2, "100.64.3.4")
        compare(wait.text, "12s")
        verify(wait.visible)
        tryCompare(wait, "visible", false, 5000)
    }

    function test_failed_start_hides_wait_at_once() {
        const s = makeShell(900)
        const landing = visibleChild(s, "connectLanding")
        probe.setTunnel(1)
        verify(findChild(landing, "landingWait").visible)
        probe.setTunnel(3, "", "adapter error")
        verify(!findChild(landing, "landingWait").visible)
        compare(findChild(landing, "landingHint").text,
                "Could not create the virtual network adapter. Allow torvane in your security software, then try again.")
    }

    // ---- devices

    function devicesAt(w) {
        const d = createTemporaryObject(devicesComp, testCase, { width: w })
        waitForRendering(d)
        return d
    }

    function test_device_counts_connected_only_while_tunnel_up() {
        probe.addDevice(11, "studio", 10)
        probe.addDevice(12, "laptop", 46)
        const d = devicesAt(900)
        const own = d.devices.ownDevices
        compare(own.count, 2)
        compare(own.get(0).stateLabel, "Not connected")   // seen 10 s ago, but no tunnel of ours
        compare(own.get(1).stateLabel, "Offline")
        compare(d.tiles.online, "0")
        probe.setTunnel(2, "100.64.3.4")
        compare(d.devices.ownDevices.get(0).stateLabel, "Connected")
        compare(d.tiles.online, "1")
        compare(d.tiles.onlineNote, "/ 2 connected")
        probe.setTunnel(0)
        compare(d.devices.ownDevices.get(0).stateLabel, "Not connected")
        compare(d.tiles.online, "0")
    }

    function test_devices_sections_data() {
        const rows = []
        for (const palette of ["light", "dark"])
            for (const w of [899, 900])
                rows.push({ tag: w + "_" + palette, palette: palette, w: w })
        return rows
    }
    function test_devices_sections(data) {
        verify(Theme.usePalette(data.palette))
        probe.setTunnel(2, "100.64.3.4")
        probe.addDevice(11, "studio", 10, -1, "", "", true)
        probe.addDevice(255, "", 5)
        probe.addDevice(21, "nas", 5, 12, "jun@example.com")
        probe.addDevice(22, "lab", 5, 4, "")
        probe.addDevice(23, "roomhost", 5, 8, "ko@example.com", "room")
        const d = devicesAt(data.w)
        compare(d.wide, data.w >= 900)
        tryCompare(d.devices, "seenLoaded", true)
        const own = d.devices.ownDevices
        compare(own.count, 2)
        compare(own.get(1).label, "Device ff")
        const shared = d.devices.sharedDevices
        compare(shared.count, 2)   // the room one is not listed
        compare(shared.get(0).chip, "Project/AI")
        verify(shared.get(0).remote)
        compare(shared.get(1).chip, "Remote access")
        compare(d.devices.notices.count, 0)   // first load: nothing announced
        shot(d, "devices_" + data.w + "_" + data.palette)
    }

    function test_new_share_announced_and_dismissed() {
        probe.addDevice(21, "nas", 5, 12, "jun@example.com")
        const first = devicesAt(900)
        tryCompare(first.devices, "seenLoaded", true)
        compare(first.devices.notices.count, 0)
        probe.addDevice(31, "render", 5, 4, "")
        compare(first.devices.notices.count, 1)
        compare(first.devices.notices.get(0).message, "Someone shared remote access to render")
        first.devices.dismiss(first.devices.notices.get(0).vid)
        compare(first.devices.notices.count, 0)
        // A new section (as after a restart) reads the file: still dismissed.
        const again = devicesAt(900)
        tryCompare(again.devices, "seenLoaded", true)
        compare(again.devices.notices.count, 0)
    }

    function test_remote_desktop_argument_and_failure() {
        probe.setTunnel(2, "100.64.3.4")
        probe.addDevice(0x1a2b, "studio", 5)
        const d = devicesAt(900)
        d.devices.openRemote(String(0x1a2b))
        tryCompare(probe, "launched", ["xfreerdp /v:[fd2f:9c0a:71e4::1a2b]"])
        // A client that cannot start: the address is copied and the error shown.
        probe.setLauncherWorks(false)
        const spy = createTemporaryObject(spyComp, testCase, { target: AppShell, signalName: "messageRequested" })
        d.devices.openRemote(String(0x1a2b))
        tryCompare(spy, "count", 1)
        compare(spy.signalArguments[0][0],
                "Could not open the remote desktop client. The address was copied — enter it manually: [fd2f:9c0a:71e4::1a2b]")
        compare(spy.signalArguments[0][1], 2)  // the failure tone
        compare(probe.clipboardText(), "fd2f:9c0a:71e4::1a2b")
    }

    function test_exit_choice_rows() {
        probe.setTunnel(2, "100.64.3.4")
        probe.addDevice(11, "studio", 10, -1, "", "", true)
        const d = devicesAt(900)
        compare(d.devices.exits.count, 1)
        compare(d.devices.exits.get(0).label, "Exit via studio")
        verify(!d.devices.exits.get(0).selected)
        probe.setVpn(11)
        verify(d.devices.exits.get(0).selected)
        verify(d.devices.ownDevices.get(0).isExit)
        compare(d.tiles.vpnValue, "On")
    }

    function test_retry_in_error_states_data() {
        return [{ tag: "error", state: 3, retry: true }, { tag: "notRunning", state: 4, retry: true },
                { tag: "active", state: 2, retry: false }, { tag: "notStarted", state: 0, retry: false }]
    }
    function test_retry_in_error_states(data) {
        probe.setTunnel(data.state)
        const d = devicesAt(900)
        compare(findChild(d, "adapterRetry").visible, data.retry)
    }

    function test_web_console_opens() {
        const s = makeShell(900)
        mouseClick(findChild(s, "rail_webConsole"))
        compare(probe.opened.length, 1)
        verify(probe.opened[0].indexOf("https://") === 0)
    }

    function test_new_room_dialog_data() {
        return testCase.languageRows()
    }
    function test_new_room_dialog(data) {
        verify(Fixtures.useLanguage(data.lang))
        const dlg = createTemporaryObject(newRoomComp, testCase)
        dlg.openFor("/home/mina/Projects", "")
        dlg.form.name = "Q3 plan: draft?"
        waitForRendering(dlg)
        verify(dlg.form.preview.indexOf("/home/mina/Projects/") === 0)
        verify(dlg.form.canCreate)
        shot(dlg, "newroom_" + data.lang)
    }
}
