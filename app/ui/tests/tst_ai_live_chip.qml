import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Testing

// The AI live chip's two controls: the pulse stays within its opacities and stops with its dot;
// the stop control lights up under the pointer and with keyboard focus, takes a click anywhere
// in its square once, names itself in every language, and stops a real running turn.
ScreenTestCase {
    id: testCase
    name: "AiLiveChip"
    width: 320; height: 200

    Component {
        id: pulseComp
        AiLivePulse { size: 7 }
    }
    Component {
        id: stopComp
        AiStopX {}
    }
    Component {
        id: spyComp
        SignalSpy {}
    }
    Component {
        id: pageComp
        Rectangle { width: 300; height: 80; color: Theme.background }
    }
    // A chip as its hosts lay it out.
    Component {
        id: chipComp
        Row {
            spacing: 6
            height: 22
            property alias stop: stopX
            AiLivePulse { anchors.verticalCenter: parent.verticalCenter; size: 7 }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: AiLiveTexts.respondingLabel(AiLiveTexts.lang)
                color: Theme.brandOrange; font.pixelSize: 11
            }
            AiStopX { id: stopX; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    function init() { Theme.usePalette("light") }

    function test_pulse_opacity_and_its_end() {
        const dot = createTemporaryObject(pulseComp, testCase, { x: 10, y: 10 })
        compare(dot.width, 7)
        compare(dot.height, 7)
        compare(dot.radius, 3.5)
        compare(dot.color, Theme.brandOrange)
        const pulse = dot.pulse
        verify(pulse.running)
        verify(pulse.loops < 0)  // without end
        // dim to bright in 1100 ms and back in 1100 ms: one full pulse of 2200 ms
        compare(pulse.animations.length, 2)
        compare(pulse.animations[0].from, 0.25)
        compare(pulse.animations[0].to, 1.0)
        compare(pulse.animations[1].from, 1.0)
        compare(pulse.animations[1].to, 0.25)
        compare(pulse.animations[0].duration + pulse.animations[1].duration, 2200)
        let low = 1, high = 0
        for (let i = 0; i < 30; ++i) {
            wait(40)
            verify(dot.opacity >= 0.25 && dot.opacity <= 1.0, dot.opacity)
            low = Math.min(low, dot.opacity)
            high = Math.max(high, dot.opacity)
        }
        verify(high - low > 0.3, low + " to " + high)
        // the animation goes with its dot
        dot.destroy()
        tryVerify(() => pulse.running === undefined)  // the animation is gone
    }

    function test_stop_hover_focus_and_clicks() {
        const page = createTemporaryObject(pageComp, testCase)
        const before = createTemporaryObject(stopComp, page, { x: 10, y: 30 })
        const x = createTemporaryObject(stopComp, page, { x: 40, y: 30 })
        const tapped = createTemporaryObject(spyComp, testCase, { target: x, signalName: "tapped" })
        compare(x.width, 14)
        compare(x.height, 14)
        compare(Fixtures.cursorShapeOf(findChild(x, "hitArea")), 13)  // Qt.PointingHandCursor
        verify(!x.hovered)
        compare(x.fill, Theme.transparent)
        compare(x.ink, Theme.brandOrange)
        compare(x.inkOpacity, 0.55)
        mouseMove(x, 7, 7)
        tryVerify(() => x.hovered)
        compare(x.fill, Theme.brandOrange)
        compare(x.ink, Theme.onAccent)
        compare(x.inkOpacity, 1)
        mouseMove(page, 200, 70)
        tryVerify(() => !x.hovered)
        compare(x.fill, Theme.transparent)
        // keyboard focus lights it like the pointer
        before.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(x.activeFocus)
        verify(x.hovered)
        compare(x.fill, Theme.brandOrange)
        keyClick(Qt.Key_Space)
        compare(tapped.count, 1)
        keyClick(Qt.Key_Return)
        compare(tapped.count, 2)
        before.forceActiveFocus()
        verify(!x.hovered)
        // the transparent corners of the square take the click too, once each
        for (const p of [[0.4, 0.4], [13.4, 0.4], [0.4, 13.4], [13.4, 13.4]]) {
            const n = tapped.count
            mouseClick(x, p[0], p[1])
            compare(tapped.count, n + 1)
        }
    }

    function test_stop_names_itself_in_every_language() {
        const texts = ["AI 응답 중지", "Stop AI response", "停止 AI 回复", "停止 AI 回覆", "AI の応答を停止"]
        const x = createTemporaryObject(stopComp, testCase)
        compare(x.lang, 1)  // the runner's English
        for (let i = 0; i < texts.length; ++i) {
            x.lang = i
            compare(x.Accessible.name, texts[i])
            compare(x.tooltip, texts[i])
        }
        compare(x.Accessible.role, Accessible.Button)
    }

    function test_stop_ends_a_running_turn() {
        const turn = Fixtures.get("turn")
        const id = turn.start()
        tryVerify(() => turn.running(id), 20000)
        compare(turn.alive(), 3)  // the engine and its two children
        const x = createTemporaryObject(stopComp, testCase, { x: 20, y: 20 })
        x.tapped.connect(() => turn.chat.stop(id))
        mouseClick(x)
        verify(!turn.busy(id))
        tryVerify(() => turn.alive() === 0, 2000)
        tryVerify(() => turn.ended(id), 20000)
        compare(turn.reply(id), "⏹ 중단됨")
    }

    function palettes_data() {
        return [{ tag: "light", palette: "light" }, { tag: "dark", palette: "dark" },
                { tag: "midnight", palette: "midnight" }]
    }

    function test_shots_data() { return palettes_data() }
    function test_shots(data) {
        Theme.usePalette(data.palette)
        const page = createTemporaryObject(pageComp, testCase)
        const idle = createTemporaryObject(chipComp, page, { x: 12, y: 6 })
        const hovered = createTemporaryObject(chipComp, page, { x: 12, y: 30 })
        const focused = createTemporaryObject(chipComp, page, { x: 12, y: 54 })
        mouseMove(hovered.stop, 7, 7)
        tryVerify(() => hovered.stop.hovered)
        focused.stop.forceActiveFocus()
        verify(focused.stop.hovered && !idle.stop.hovered)
        waitForRendering(page)
        const image = shot(page, "ai_live_chip_" + data.palette)
        // a lit control shows the orange fill beside its white cross; an idle one the page
        for (const chip of [hovered, focused]) {
            const p = chip.stop.mapToItem(page, 3, 7)
            compare(Fixtures.contrast(image.pixel(Math.round(p.x), Math.round(p.y)), Theme.brandOrange), 1)
            const cross = chip.stop.mapToItem(page, 7, 7)
            verify(Fixtures.contrast(image.pixel(Math.round(cross.x), Math.round(cross.y)), Theme.onAccent) < 1.5)
        }
        const q = idle.stop.mapToItem(page, 3, 7)
        compare(Fixtures.contrast(image.pixel(Math.round(q.x), Math.round(q.y)), Theme.background), 1)
    }
}
