import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// Voice input in the chat section over a scripted recognizer and hand-run timers: the stored
// voice mode, segments and their blank, the longest words of a segment, one send per release,
// a cancelled press, a new press before the send, the restart limit, a keyboard send during
// dictation, a toggle while listening, permanent errors and the locale; screenshots of the
// listening bar.
ScreenTestCase {
    id: testCase
    name: "VoiceInput"
    width: 760
    height: 560

    readonly property var voice: Fixtures.get("voice")
    property int threads: 0

    Component {
        id: sectionComp
        ChatSection {
            width: 700
            height: 520
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        voice.resetDrafts()
        voice.forgetVoicePref()
        voice.writePref("", false)
        voice.available = true
        voice.listenFails = false
    }

    // A section on a new 1:1 thread, in voice mode when `voiceOn`.
    function make(voiceOn) {
        const id = "v" + (++threads)
        voice.addThread(id, false)
        voice.select(id)
        if (voiceOn)
            voice.writePref("1", true)
        const s = createTemporaryObject(sectionComp, testCase)
        tryCompare(s.model, "threadId", id)
        tryCompare(s.model.voice, "sttReady", true)
        tryCompare(s.model.voice, "voiceMode", voiceOn)
        waitForRendering(s)
        return s
    }

    function bar(s) { return findChild(s, "voiceBar") }

    function test_preference_data() {
        return [
            { tag: "one with blanks", content: " 1\n", present: true, on: true },
            { tag: "true", content: "true", present: true, on: false },
            { tag: "empty", content: "", present: true, on: false },
            { tag: "missing", content: "", present: false, on: false },
        ]
    }
    function test_preference(row) {
        voice.writePref(row.content, row.present)
        const id = "p" + (++threads)
        voice.addThread(id, false)
        voice.select(id)
        const s = createTemporaryObject(sectionComp, testCase)
        tryCompare(s.model.voice, "sttReady", true)
        compare(s.model.voice.voiceMode, row.on)
        compare(bar(s).visible, row.on)
        compare(findChild(s, "voiceToggle").visible, true)
    }

    function test_no_recognizer_no_toggle() {
        voice.available = false
        voice.writePref("1", true)
        const id = "n" + (++threads)
        voice.addThread(id, false)
        voice.select(id)
        const s = createTemporaryObject(sectionComp, testCase)
        tryCompare(s.model, "threadId", id)
        wait(0)
        compare(s.model.voice.sttReady, false)
        compare(s.model.voice.voiceMode, false)
        compare(findChild(s, "voiceToggle").visible, false)
        compare(findChild(s, "voiceToggle").width, 0)
    }

    function test_toggle_while_listening_stops_and_stores() {
        const s = make(false)
        mouseClick(findChild(s, "voiceToggle"))
        compare(s.model.voice.voiceMode, true)
        compare(voice.readPref(), "1")
        verify(bar(s).visible)
        verify(!s.input.visible, "the text field gives way")
        waitForRendering(s)
        mousePress(bar(s))
        compare(s.model.voice.listening, true)
        const stops = voice.stops
        mouseClick(findChild(s, "voiceToggle"))
        compare(s.model.voice.voiceMode, false)
        compare(s.model.voice.listening, false)
        compare(voice.stops, stops + 1)
        compare(voice.readPref(), "0")
        voice.result("too late", false)
        compare(s.input.text, "", "a result after the toggle is dropped")
    }

    function test_segments_blank_and_longest_words() {
        const s = make(true)
        s.input.text = "hello"
        mousePress(bar(s))
        compare(voice.listens, voice.listens)
        voice.result("world", false)
        compare(s.input.text, "hello world")
        // 14, 9, then 20 characters; the same length replaces
        voice.result("fourteen chars", false)
        compare(s.model.voice.liveWords, "fourteen chars")
        voice.result("nine char", false)
        compare(s.model.voice.liveWords, "fourteen chars")
        compare(s.input.text, "hello fourteen chars")
        voice.result("twenty characters ok", false)
        compare(s.model.voice.liveWords, "twenty characters ok")
        voice.result("twenty characters OK", false)
        compare(s.input.text, "hello twenty characters OK")
        compare(findChild(s, "voiceBarText").text, "twenty characters OK")
        // the segment ends: the next one appends after what is in the composer
        const listens = voice.listens
        voice.status("done")
        voice.advance(119)
        compare(voice.listens, listens)
        voice.advance(1)
        compare(voice.listens, listens + 1)
        voice.result("again", false)
        compare(s.input.text, "hello twenty characters OK again")
        mouseRelease(bar(s))
        voice.advance(3000)
        compare(voice.messages(s.model.threadId).length, 1)
        // a composer that ends with a blank gets no second one
        s.input.text = "hi "
        mousePress(bar(s))
        voice.result("there", false)
        compare(s.input.text, "hi there")
    }

    function test_release_sends_once() {
        const s = make(true)
        const id = s.model.threadId
        // a final result inside the 1 s sends at once; the delayed steps then do nothing
        mousePress(bar(s))
        voice.result("send this", false)
        mouseRelease(bar(s))
        voice.advance(500)
        voice.result("send this now", true)
        compare(voice.messages(id).length, 1)
        compare(voice.messages(id)[0].text, "send this now")
        voice.advance(5000)
        compare(voice.messages(id).length, 1)
        compare(s.input.text, "")
        // no final result: the recognizer stops after 1 s and the send follows 1.5 s later
        mousePress(bar(s))
        voice.result("second one", false)
        const stops = voice.stops
        mouseRelease(bar(s))
        compare(s.model.voice.listening, true, "still listening for the last words")
        voice.advance(1000)
        compare(voice.stops, stops + 1)
        compare(s.model.voice.listening, false)
        voice.advance(1499)
        compare(voice.messages(id).length, 1)
        voice.advance(1)
        compare(voice.messages(id).length, 2)
        compare(voice.messages(id)[1].text, "second one")
        voice.advance(5000)
        compare(voice.messages(id).length, 2)
    }

    function test_cancelled_press_and_new_press_send_nothing() {
        const s = make(true)
        const id = s.model.threadId
        mousePress(bar(s))
        voice.result("keep me", false)
        s.model.voice.cancelPress()
        voice.advance(5000)
        compare(voice.messages(id).length, 0)
        compare(s.input.text, "keep me")
        // a new press within the 2.5 s cancels the pending send and appends
        mousePress(bar(s))
        mouseRelease(bar(s))
        voice.advance(1200)
        mousePress(bar(s))
        voice.result("more", false)
        compare(s.input.text, "keep me more")
        voice.advance(5000)
        compare(voice.messages(id).length, 0)
    }

    function test_restarts_end_after_120() {
        const s = make(true)
        const first = voice.listens
        mousePress(bar(s))
        compare(voice.listens, first + 1)
        for (let i = 0; i < 130; ++i) {
            voice.error("error_no_match", true)
            voice.advance(120)
        }
        compare(voice.listens, first + 1 + 120)
        compare(s.model.voice.listening, false)
        compare(findChild(s, "voiceBarText").text, "Hold to speak")
        // a request to listen that fails counts against the same limit
        voice.listenFails = true
        mouseRelease(bar(s))
        mousePress(bar(s))
        voice.advance(120 * 125)
        compare(s.model.voice.listening, false)
        compare(voice.listens, first + 1 + 120 + 121)
    }

    function test_keyboard_send_drops_a_late_result() {
        const s = make(true)
        const id = s.model.threadId
        mousePress(bar(s))
        voice.result("late", false)
        const stops = voice.stops
        mouseClick(s.sendButton)
        compare(voice.messages(id).length, 1)
        compare(voice.stops, stops + 1)
        compare(s.model.voice.listening, false)
        voice.result("later words", true)
        compare(s.input.text, "")
        voice.advance(5000)
        compare(voice.messages(id).length, 1)
    }

    function test_permanent_error_and_locale() {
        const s = make(true)
        mousePress(bar(s))
        compare(voice.locale, "en_US")
        const listens = voice.listens
        voice.error("error_language_unavailable", true)
        compare(s.model.voice.listening, false)
        voice.advance(1000)
        compare(voice.listens, listens, "no restart")
        mouseRelease(bar(s))
        Fixtures.useLanguage("ko")
        mousePress(bar(s))
        compare(voice.locale, "ko_KR")
        // a passing error restarts
        voice.error("error_network", false)
        voice.advance(120)
        compare(voice.listens, listens + 2)
    }

    function test_shots() {
        for (const palette of ["light", "dark"]) {
            for (const lang of ["ko", "en"]) {
                Theme.usePalette(palette)
                Fixtures.useLanguage(lang)
                const s = make(true)
                mousePress(bar(s))
                voice.result(lang === "ko" ? "다음 주 회의 일정을 정리해 줘" : "sum up next week's meeting plan", false)
                waitForRendering(s)
                shot(s, "chat_voice_" + palette + "_" + lang)
                s.model.voice.cancelPress()
                voice.advance(3000)
                s.destroy()
                voice.forgetVoicePref()
            }
        }
    }
}
