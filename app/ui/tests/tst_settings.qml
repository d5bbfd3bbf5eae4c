import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Chat
import Torvane.Settings
import Torvane.Testing

// The settings section over a real chat store and an AppState on the service's stand-in: the
// columns at 899 and 900, the screens in three palettes and five languages, the theme, font and
// language choices, the projects folder with its room moves, the guide chats, the build copy and
// log-out with its failures.
ScreenTestCase {
    id: testCase
    name: "SettingsSection"
    width: 1000; height: 1100

    readonly property var rig: Fixtures.get("rig")
    readonly property var palettes: ["dark", "light", "midnight"]

    Component {
        id: sectionComp
        SettingsSection {}
    }

    function init() {
        rig.resetPrefs()
        rig.setClient(false)
        rig.nextFolder = ""
        rig.guidesMade = 0
    }

    function makeSection(w) {
        const s = createTemporaryObject(sectionComp, testCase, { width: w || 900, height: 1080, controller: rig.controller() })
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
    function at(item, root) { return item.mapToItem(root, 0, 0) }
    function toastIs(s, text, error) {
        tryCompare(child(s, "toastText"), "text", text)
        compare(child(s, "settingsToast").error, error)
    }

    function test_columns_data() { return [{ tag: "899", w: 899, two: false }, { tag: "900", w: 900, two: true }] }
    function test_columns(data) {
        const s = makeSection(data.w)
        const d = at(child(s, "displayCard"), s), p = at(child(s, "projectsCard"), s), i = at(child(s, "infoCard"), s)
        if (data.two) {
            compare(p.y, d.y)
            verify(p.x >= d.x + child(s, "displayCard").width + 14 - 0.5)
        } else {
            compare(p.x, d.x)
            verify(p.y >= d.y + child(s, "displayCard").height + 14 - 0.5)
        }
        compare(i.x, p.x)
        verify(i.y >= p.y + child(s, "projectsCard").height + 14 - 0.5)
    }

    // settings_<width>_<palette>_<lang>: three palettes at both widths in English, then the five
    // languages at 900, each chosen through the language list.
    function test_screens() {
        for (let t = 0; t < 3; ++t)
            for (const w of [899, 900]) {
                const s = makeSection(w)
                s.controller.chooseTheme(t)
                waitForRendering(s)
                shot(s, "settings_" + w + "_" + palettes[t] + "_en")
                s.destroy()
            }
        rig.resetPrefs()
        for (const code of ["ko", "en", "zh", "zh_Hant", "ja"]) {
            const first = makeSection(900)
            first.controller.chooseLocale(code)
            first.destroy()
            const s = makeSection(900)
            compare(s.controller.localeValue, code)
            shot(s, "settings_900_light_" + code)
            s.destroy()
        }
    }

    function test_theme_card_rethemes_at_once() {
        const s = makeSection(900)
        const before = grabImage(s)
        mouseClick(child(s, "themeCard0"))
        compare(rig.paletteName(), "dark")
        compare(s.controller.themeChoice, 0)
        verify(JSON.parse(rig.fileText("ui_theme_prefs.json")).theme === "dark")
        waitForRendering(s)
        const after = grabImage(s)
        // The page's ground and the account panel change with the palette.
        verify(!Qt.colorEqual(before.pixel(4, 4), after.pixel(4, 4)))
        const row = at(child(s, "accountRow"), s)
        verify(!Qt.colorEqual(before.pixel(row.x + 200, row.y + 6), after.pixel(row.x + 200, row.y + 6)))
        compare(child(s, "themeCard0").border.width, 2)
        compare(child(s, "themeCard1").border.width, 1)
        // Each card's miniature keeps its own palette whatever the theme in force.
        verify(!Qt.colorEqual(s.controller.paletteOf(1).background, Theme.background))
        verify(!Qt.colorEqual(s.controller.paletteOf(0).background, s.controller.paletteOf(1).background))
    }

    function test_font_controls() {
        const s = makeSection(900)
        verify(!shown(s, "fontSmaller"))
        compare(child(s, "fontToggle").text, "Adjust")
        mouseClick(child(s, "fontRow"))
        verify(s.controller.fontExpanded)
        compare(child(s, "fontToggle").text, "Collapse")
        const smaller = child(s, "fontSmaller"), larger = child(s, "fontLarger")
        compare(smaller.Accessible.name, "Font Small")
        ChatFontPrefs.setStep(0)
        verify(!smaller.enabled); verify(larger.enabled)
        verify(child(s, "fontSummary").text.startsWith("85% · "))
        compare(child(s, "fontTick0").color, Theme.accent)
        mouseClick(larger)
        compare(ChatFontPrefs.stepIndex, 1)
        verify(child(s, "fontSummary").text.startsWith("92% · "))
        verify(Qt.colorEqual(child(s, "fontTick0").color, "transparent"))
        ChatFontPrefs.setStep(5)
        verify(smaller.enabled); verify(!larger.enabled)
        mouseClick(child(s, "fontTick2"))
        compare(ChatFontPrefs.scale, 1.0)
        compare(JSON.parse(rig.fileText("chat_font_prefs.json")).scale, 1.0)
        // The state of the controls outlives the section being hidden and shown again.
        s.visible = false
        s.visible = true
        verify(s.controller.fontExpanded)
        shot(s, "settings_font_en")
        for (const code of ["ko", "zh", "zh_Hant", "ja"]) {
            s.controller.chooseLocale(code)
            const l = makeSection(900)
            l.controller.fontExpanded = true
            waitForRendering(l)
            shot(l, "settings_font_" + code)
            l.destroy()
        }
    }

    function test_language_list() {
        const s = makeSection(900)
        const box = child(s, "languageBox")
        compare(box.count, 6)
        compare(box.currentText, "English")
        box.currentIndex = 5
        box.activated(5)
        compare(s.controller.localeValue, "ja")
        compare(JSON.parse(rig.fileText("locale_prefs.json")).locale, "ja")
        box.currentIndex = 0
        box.activated(0)
        compare(s.controller.localeValue, "")
        compare(JSON.parse(rig.fileText("locale_prefs.json")).locale, null)
        const again = makeSection(900)
        compare(child(again, "languageBox").currentText, "System default")
        // Each language keeps its own name whatever the language in force.
        compare(s.controller.languages.map(l => l.name),
                ["System default", "한국어", "English", "中文(简体)", "中文(繁體)", "日本語"])
    }

    // The open language list reads in every palette: each row's text stands out from the list.
    function test_language_list_reads_in_every_palette() {
        for (let t = 0; t < 3; ++t) {
            const s = makeSection(900)
            s.controller.chooseTheme(t)
            const box = child(s, "languageBox")
            box.popup.open()
            tryCompare(box.popup, "opened", true)
            const list = box.popup.contentItem
            tryVerify(() => list.itemAtIndex(5) !== null)
            waitForRendering(s)
            for (let i = 0; i < box.count; ++i) {
                const row = list.itemAtIndex(i)
                const ground = row.background.color
                verify(Fixtures.contrast(row.contentItem.color, ground) >= 4.5,
                       palettes[t] + " row " + i + ": " + row.contentItem.color + " on " + ground)
            }
            Fixtures.shotWindow(s, "settings_language_list_" + palettes[t])
            box.popup.close()
            tryCompare(box.popup, "visible", false)
            s.destroy()
        }
    }

    function test_client_of_another_host_has_no_projects_card() {
        rig.setClient(true)
        const s = makeSection(900)
        verify(!shown(s, "projectsCard"))
        verify(shown(s, "infoCard"))
        rig.setClient(false)
        verify(shown(s, "projectsCard"))
    }

    // Signed in with no folder chosen: the row names the default in force, not the sign-in note.
    function test_projects_folder_default_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "zh", lang: "zh" }]
    }
    function test_projects_folder_default(data) {
        verify(Fixtures.useLanguage(data.lang))
        rig.setRoot("")
        const s = makeSection(900)
        compare(child(s, "projectsFolder").text, rig.root + "/torvane/mina@example.com")
        shot(s, "settings_projects_default_" + data.tag)
        Fixtures.useLanguage("en")
    }

    function test_projects_folder() {
        rig.clearRooms()
        const old = rig.root + "/old"
        rig.setRoot(old)
        const s = makeSection(900)
        compare(child(s, "projectsFolder").text, old)

        // Nothing chosen, or the same folder again: nothing changes and nothing is said.
        for (const pick of ["", old, " " + old + " "]) {
            rig.nextFolder = pick
            s.controller.changeProjectsFolder()
            wait(50)
            compare(rig.pickerStart, old)
            compare(rig.storedRoot(), old)
            compare(child(s, "toastText").text, "")
            verify(!shown(s, "moveDialog"))
        }

        // No room under the old folder: the toast alone.
        rig.nextFolder = rig.root + "/second"
        mouseClick(child(s, "changeFolder"))
        toastIs(s, "Changed the projects folder", false)
        compare(rig.storedRoot(), rig.root + "/second")
        compare(child(s, "projectsFolder").text, rig.root + "/second")
        verify(!shown(s, "moveDialog"))

        // Move: one room moves with its files, one whose folder is gone fails and stays.
        const alpha = rig.addRoom("Alpha", rig.root + "/second/Alpha")
        const beta = rig.addRoom("Beta", "gone:" + rig.root + "/second/Beta")
        rig.nextFolder = rig.root + "/moved"
        mouseClick(child(s, "changeFolder"))
        tryVerify(() => shown(s, "moveDialog"))
        verify(child(s, "moveBody").text.startsWith("You can move 2 room(s) under the projects folder"))
        mouseClick(child(child(s, "moveDialog"), "action1"))
        toastIs(s, "Moved 1 room(s); 1 failed and stayed where they were", true)
        verify(!shown(s, "moveDialog"))
        compare(rig.roomFolder(alpha), rig.root + "/moved/Alpha")
        verify(rig.exists(rig.root + "/moved/Alpha/notes.md"))
        verify(!rig.exists(rig.root + "/second/Alpha"))
        compare(rig.roomFolder(beta), rig.root + "/second/Beta")

        // Don't move, and a dismissed dialog: the rooms keep their folders.
        const gamma = rig.addRoom("Gamma", rig.root + "/moved/Gamma")
        for (const answer of ["dontMove", "dismiss"]) {
            const from = rig.root + "/moved"
            rig.setRoot(from)
            rig.nextFolder = from + "-" + answer
            mouseClick(child(s, "changeFolder"))
            tryVerify(() => shown(s, "moveDialog"))
            if (answer === "dontMove")
                mouseClick(child(child(s, "moveDialog"), "action0"))
            else
                mouseClick(child(s, "moveDialog"), 4, 4)
            toastIs(s, "Changed the projects folder (existing rooms left as-is)", false)
            compare(rig.storedRoot(), from + "-" + answer)
            compare(rig.roomFolder(gamma), rig.root + "/moved/Gamma")
            verify(rig.exists(rig.root + "/moved/Gamma/notes.md"))
        }
        shot(s, "settings_projects_en")
        rig.clearRooms()
    }

    function test_guide_chats_toasts() {
        const s = makeSection(900)
        rig.guidesMade = 2
        mouseClick(child(s, "recreateGuides"))
        toastIs(s, "Created 2 guide chat(s)", false)
        rig.guidesMade = 0
        mouseClick(child(s, "recreateGuides"))
        toastIs(s, "All guide chats already exist", false)
        // A hidden section says nothing.
        child(s, "settingsToast").text = ""
        s.visible = false
        rig.guidesMade = 3
        s.controller.recreateGuides()
        wait(50)
        compare(child(s, "toastText").text, "")
    }

    function test_copy_build_info() {
        const s = makeSection(900)
        mouseClick(child(s, "copyBuild"))
        compare(rig.clipboardText(), "Linux · torvane 1.0 · build " + SettingsTexts.buildLabel())
        toastIs(s, "Copied build info", false)
        compare(child(s, "versionLine").text, "torvane 1.0 · Linux")
        compare(child(s, "settingsFooter").text.split(" · ")[1], "build " + SettingsTexts.buildLabel())
    }

    // Every step runs whatever fails before it, and the log-out always ends at the sign-in screen;
    // what kept the session or the tunnel is shown.
    function test_log_out_data() {
        return [
            { tag: "all well", stuck: false, fails: false },
            { tag: "session file cannot go", stuck: true, fails: false },
            { tag: "service refuses", stuck: false, fails: true },
        ]
    }
    function test_log_out(data) {
        rig.rebind()
        rig.signIn(data.stuck, data.fails)
        const s = makeSection(900)
        compare(child(s, "accountText").text, "mina@example.com")
        mouseClick(child(s, "settingsLogOut"))
        tryVerify(() => rig.shellEvents.indexOf("login screen") >= 0, 20000)
        tryVerify(() => !s.controller.busy, 20000)
        const cmds = rig.commands()
        verify(cmds.indexOf("set_exit_gateway") >= 0, cmds)
        verify(cmds.indexOf("set_vpn_consume") >= 0, cmds)
        verify(cmds.indexOf("stop_tunnel") >= 0, cmds)
        verify(!rig.loggedIn())
        verify(!rig.storeLoaded())
        compare(rig.sessionExists(), data.stuck)
        const failures = rig.shellEvents.filter(e => e.startsWith("message 2: Log out did not finish: "))
        compare(failures.length, data.stuck || data.fails ? 1 : 0, rig.shellEvents)
        if (data.stuck)
            verify(failures[0].indexOf("cannot delete ") >= 0, failures[0])
        if (data.fails)
            verify(failures[0].indexOf("did not confirm the disconnect") >= 0, failures[0])
    }
}
