import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// Dictation with the app's pocketsphinx recognizer over a sound server of the test's own, fed
// speech made by espeak-ng and sox: holding the bar writes the final words into the composer and
// letting go sends them (the words are printed, not compared).
ScreenTestCase {
    id: testCase
    name: "Dictation"
    width: 760
    height: 560

    readonly property var voice: Fixtures.get("voice")

    Component {
        id: sectionComp
        ChatSection {
            width: 700
            height: 520
        }
    }

    function test_hold_speak_and_release_sends() {
        voice.addThread("d1", false)
        voice.select("d1")
        voice.writePref("1", true)
        const s = createTemporaryObject(sectionComp, testCase)
        tryCompare(s.model, "threadId", "d1")
        tryCompare(s.model.voice, "sttReady", true, 30000)
        tryCompare(s.model.voice, "voiceMode", true)
        waitForRendering(s)
        const bar = findChild(s, "voiceBar")
        mousePress(bar)
        tryCompare(s.model.voice, "listening", true)
        verify(voice.say("please book the meeting room for tomorrow morning"))
        tryVerify(() => voice.fed && s.model.voice.liveWords !== "", 60000)
        mouseRelease(bar)
        tryVerify(() => voice.messages("d1").length === 1, 30000)
        const sent = voice.messages("d1")[0].text
        console.log("dictated and sent: " + sent)
        verify(sent !== "")
        compare(s.input.text, "")
        tryCompare(s.model.voice, "listening", false)
    }
}
