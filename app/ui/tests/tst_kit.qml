import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Testing

// The kit's buttons and dialog driven by mouse and keyboard, and their looks in every palette.
ScreenTestCase {
    id: testCase
    name: "Kit"
    width: 460; height: 700

    Component {
        id: buttonComp
        QoBtn { label: "Connect" }
    }
    Component {
        id: dialogComp
        QoDialog { width: 400; title: "Delete room"; actions: ["Cancel", "Delete"]
            Text { text: "Body"; color: Theme.textSecondary; font.pixelSize: 13 }
        }
    }
    Component {
        id: spyComp
        SignalSpy {}
    }
    // The canvas the looks are checked on, as a page shows them.
    Component {
        id: pageComp
        Rectangle {
            width: 460; height: 700
            color: Theme.background
        }
    }

    // A shadow under a hidden holder, on a white canvas.
    Component {
        id: hiddenShadowComp
        Rectangle {
            width: 200; height: 120
            color: "white"
            readonly property alias holder: holder
            Item {
                id: holder
                visible: false
                x: 40; y: 30; width: 120; height: 60
                QoShadow { anchors.fill: parent; radius: 8; blur: 16; color: "#80000000" }
            }
        }
    }

    function init() { Theme.usePalette("light") }

    function test_a_hidden_shadow_is_painted_once_shown() {
        const page = createTemporaryObject(hiddenShadowComp, testCase)
        const layers = page.holder.children[0].children[0]
        const mid = page.holder.mapToItem(page, page.holder.width / 2, page.holder.height / 2)
        waitForRendering(page)
        compare(layers.paintCount(), 0)
        verify(Qt.colorEqual(grabImage(page).pixel(mid.x, mid.y), "white"))
        page.holder.visible = true
        tryVerify(() => layers.paintCount() > 0)
        waitForRendering(page)
        const shown = grabImage(page).pixel(mid.x, mid.y)
        verify(Fixtures.contrast(shown, "white") > 1.2, "shown " + shown)
        // a colour set while hidden shows with it
        page.holder.visible = false
        layers.color = "#80ff0000"
        waitForRendering(page)
        page.holder.visible = true
        waitForRendering(page)
        tryVerify(() => {
            const red = grabImage(page).pixel(mid.x, mid.y)
            return red.r > red.g + 0.1
        })
    }

    function spyOn(target, signalName) {
        return createTemporaryObject(spyComp, testCase, { target: target, signalName: signalName })
    }

    function test_button_mouse_and_keyboard() {
        const btn = createTemporaryObject(buttonComp, testCase)
        const clicked = spyOn(btn, "clicked")
        mouseClick(btn)
        compare(clicked.count, 1)
        btn.forceActiveFocus()
        verify(btn.activeFocus)
        keyClick(" ")  // Space
        compare(clicked.count, 2)
        btn.enabled = false
        mouseClick(btn)
        keyClick(" ")  // Space
        compare(clicked.count, 2)
    }

    function test_dialog_actions_mouse_and_keyboard() {
        const dlg = createTemporaryObject(dialogComp, testCase)
        const triggered = spyOn(dlg, "actionTriggered")
        const closing = spyOn(dlg, "closeRequested")
        const cancel = findChild(dlg, "action0"), confirm = findChild(dlg, "action1")
        verify(cancel && confirm)
        verify(confirm.highlighted && !cancel.highlighted)
        verify(confirm.x > cancel.x)  // the confirming action last, at the end
        mouseClick(confirm)
        compare(triggered.count, 1)
        compare(triggered.signalArguments[0][0], 1)
        cancel.forceActiveFocus()
        keyClick(" ")  // Space
        compare(triggered.count, 2)
        compare(triggered.signalArguments[1][0], 0)
        // Tab walks from the close button through the actions, the highlighted one first
        const close = findChild(dlg, "closeButton")
        close.forceActiveFocus()
        keyClick("\t")  // Tab
        verify(confirm.activeFocus)
        keyClick(" ")  // Space
        compare(triggered.signalArguments[2][0], 1)
        keyClick("\t")  // Tab
        verify(cancel.activeFocus)
        mouseClick(close)
        compare(closing.count, 1)
        close.forceActiveFocus()
        keyClick(" ")  // Space
        compare(closing.count, 2)
    }

    function test_dialog_without_actions_or_close() {
        const dlg = createTemporaryObject(dialogComp, testCase, { actions: [], dismissible: false })
        verify(!findChild(dlg, "action0"))
        verify(!findChild(dlg, "closeButton").visible)
        const lone = createTemporaryObject(dialogComp, testCase, { y: 300, actions: ["OK"] })
        verify(findChild(lone, "action0").highlighted)
    }

    function palettes_data() {
        return [{ tag: "light", palette: "light" }, { tag: "dark", palette: "dark" },
                { tag: "midnight", palette: "midnight" }]
    }

    function test_button_icons_follow_the_text_colour_data() { return palettes_data() }
    function test_button_icons_follow_the_text_colour(data) {
        Theme.usePalette(data.palette)
        const page = createTemporaryObject(pageComp, testCase)
        const kinds = [QoBtnKind.Primary, QoBtnKind.Secondary, QoBtnKind.Danger, QoBtnKind.Ai]
        const buttons = []
        for (let i = 0; i < kinds.length; ++i)
            for (let j = 0; j < 2; ++j)
                buttons.push(createTemporaryObject(buttonComp, page, {
                    x: 20 + j * 200, y: 20 + i * 60, kind: kinds[i], compact: j === 1,
                    iconName: "add", label: "Add" }))
        const disabled = createTemporaryObject(buttonComp, page, {
            x: 20, y: 280, compact: true, iconName: "add", label: "Add", enabled: false })
        buttons.push(disabled)
        waitForRendering(page)
        const image = shot(page, "kit_buttons_" + data.palette)
        for (const b of buttons) {
            const ground = b.filled ? b.fill : Theme.background
            const icon = findChild(b, "icon"), caption = findChild(b, "caption")
            const iconInk = inkOf(image, page, icon, ground), textInk = inkOf(image, page, caption, ground)
            const want = Fixtures.contrast(b.textColor, ground)
            // the icon is drawn in the label's colour, as strong as the label against the fill
            verify(Fixtures.contrast(iconInk, ground) > 0.8 * want,
                   "kind " + b.kind + " enabled " + b.enabled + ": icon contrast "
                   + Fixtures.contrast(iconInk, ground) + " of " + want)
            verify(Fixtures.contrast(textInk, ground) > 0.8 * want)
        }
        // an enabled filled chip's "+" shows more than a disabled one's
        const chip = buttons[1]
        verify(Fixtures.contrast(inkOf(image, page, findChild(chip, "icon"), chip.fill), chip.fill)
               > Fixtures.contrast(inkOf(image, page, findChild(disabled, "icon"), disabled.fill), disabled.fill))
    }

    function test_dialog_frame_data() { return palettes_data() }
    function test_dialog_frame(data) {
        Theme.usePalette(data.palette)
        const page = createTemporaryObject(pageComp, testCase)
        // (at y 20 a header of a fractional height showed a notch in its lower corners)
        const dlg = createTemporaryObject(dialogComp, page, { x: 30, y: 20 })
        const bare = createTemporaryObject(dialogComp, page, { x: 30, y: 300, actions: [], dismissible: false })
        waitForRendering(page)
        const image = shot(page, "kit_dialogs_" + data.palette)
        const canvas = Theme.background

        // the card stands off the canvas: on the dark palettes by the surface colour and an
        // edge, on the light one by its shadow
        const card = findChild(dlg, "card"), header = findChild(dlg, "header")
        const mid = card.mapToItem(page, 0, header.height + 30)
        const fill = image.pixel(mid.x + 200, mid.y), edge = image.pixel(mid.x, mid.y)
        if (Theme.dark) {
            verify(Qt.colorEqual(fill, Theme.panel), "body " + fill)
            verify(Fixtures.contrast(edge, canvas) > 1.25, "edge " + edge + " on " + canvas)
        } else {
            const under = card.mapToItem(page, 200, card.height + 6)
            verify(Fixtures.contrast(image.pixel(under.x, under.y), canvas) > 1.05)
        }

        // the header's lower corners are square: each of its rows reaches the card's sides
        compare(header.height, Math.round(header.height))
        const band = header.mapToItem(page, 0, 0)
        for (let y = Math.floor(band.y + header.height) - 2; y <= Math.ceil(band.y + header.height); ++y) {
            const middle = Fixtures.contrast(image.pixel(band.x + 200, y), fill) > 1.5
            for (const x of [1, 2, 5, 9, header.width - 10, header.width - 6, header.width - 3, header.width - 2]) {
                const side = Fixtures.contrast(image.pixel(band.x + x, y), fill) > 1.5
                verify(side === middle, "row " + y + " x " + x + ": " + image.pixel(band.x + x, y))
            }
        }

        // without actions, as much room under the body as above it
        const bareHeader = findChild(bare, "header"), body = findChild(bare, "body")
        const title = body.parent.children[0]
        const top = title.mapToItem(bare, 0, 0).y - bareHeader.height
        const under = bare.height - body.mapToItem(bare, 0, body.height).y
        compare(top, 18)
        compare(under, 18)
    }

    function languages_data() {
        return [{ tag: "en", lang: "en" }, { tag: "ja", lang: "ja" }, { tag: "ko", lang: "ko" }]
    }

    // A Latin label beside a CJK one: same height, same baseline.
    function test_mixed_scripts_share_a_baseline_data() { return languages_data() }
    function test_mixed_scripts_share_a_baseline(data) {
        verify(Fixtures.useLanguage(data.lang))
        const page = createTemporaryObject(pageComp, testCase)
        const labels = { en: ["Cancel", "OK"], ja: ["キャンセル", "OK"], ko: ["취소", "확인"] }[data.lang]
        const dlg = createTemporaryObject(dialogComp, page, { x: 30, y: 30, actions: labels })
        const row = []
        for (const compact of [false, true])
            for (const text of labels)
                row.push(createTemporaryObject(buttonComp, page, { compact: compact, label: text, iconName: "add" }))
        let x = 20
        for (const b of row) { b.x = x; b.y = 340 + (32 - b.height) / 2; x += b.width + 10 }
        waitForRendering(page)
        shot(page, "kit_scripts_" + data.lang)
        const baseline = (b) => { const c = findChild(b, "caption"); return c.mapToItem(page, 0, c.baselineOffset).y }
        const cancel = findChild(dlg, "action0"), ok = findChild(dlg, "action1")
        compare(ok.height, cancel.height)
        compare(baseline(ok), baseline(cancel))
        compare(row[0].height, row[1].height)
        compare(baseline(row[0]), baseline(row[1]))
        compare(baseline(row[2]), baseline(row[3]))
        // centred on one line, a compact chip's label sits within a pixel of its neighbour's
        verify(Math.abs(baseline(row[2]) - baseline(row[0])) <= 1.5,
               baseline(row[2]) + " against " + baseline(row[0]))
    }
}
