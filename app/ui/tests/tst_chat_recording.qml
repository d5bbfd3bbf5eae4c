import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// Meeting recording in the chat section over the real recorder with a fake microphone and a
// clock the test moves: one part, hour parts and the last one, pauses, Done while busy, discard,
// a refused or missing microphone, the clock, the twelve-hour end, the sections' end, and parts
// staying in the thread where the recording began; screenshots of the recording bar.
ScreenTestCase {
    id: testCase
    name: "MeetingRecording"
    width: 760
    height: 560

    readonly property var voice: Fixtures.get("voice")
    readonly property int hour: 3600000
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
        voice.resetRecorder()
        voice.resetDrafts()
        voice.permission = true
        voice.noDevice = false
        voice.tooShort = false
        voice.openerAnswer = false
        voice.pavucontrol = false
        voice.openerCalls = 0
    }

    function make(room) {
        const id = "r" + (++threads)
        voice.addThread(id, room === true)
        voice.select(id)
        const s = createTemporaryObject(sectionComp, testCase)
        tryCompare(s.model, "threadId", id)
        waitForRendering(s)
        return s
    }
    function start(s) {
        s.model.startMeetingRecording()
        tryCompare(s.model.voice, "recording", true)
        verify(findChild(s, "recordingBar").visible)
        verify(!s.input.visible)
    }
    function done(s) {
        waitForRendering(s)
        mouseClick(findChild(s, "recordingDone"))
        tryCompare(s.model.voice, "recording", false)
    }
    function snack(s) { return findChild(s, "snackText").text }

    function test_clock_data() {
        return [
            { tag: "zero", ms: 0, text: "00:00" },
            { tag: "5:07", ms: 307000, text: "05:07" },
            { tag: "before an hour", ms: 3599999, text: "59:59" },
            { tag: "an hour", ms: 3600000, text: "1:00:00" },
            { tag: "1:05:07", ms: 3907000, text: "1:05:07" },
            { tag: "twelve hours", ms: 43200000, text: "12:00:00" },
        ]
    }
    function test_clock(row) { compare(voice.clock(row.ms), row.text) }

    function test_forty_minutes_one_message() {
        const s = make()
        start(s)
        voice.tick(40 * 60000)
        compare(findChild(s, "recordingClock").text, "40:00")
        done(s)
        tryVerify(() => voice.messages(s.model.threadId).length === 1)
        const m = voice.messages(s.model.threadId)
        compare(m.length, 1)
        compare(m[0].text, "Meeting recording (40:00) - please turn it into meeting notes.")
        compare(m[0].attachments, [voice.part(1)])
        verify(s.input.visible)
    }

    function test_two_and_a_half_hours_with_a_pause() {
        const s = make()
        const id = s.model.threadId
        start(s)
        voice.tick(hour)
        tryVerify(() => voice.messages(id).length === 1)
        compare(voice.messages(id)[0].text, "Meeting recording part 01 (1 hour) - the meeting is still running. Transcribe this part and update the running notes.")
        compare(voice.messages(id)[0].attachments, [voice.part(1)])
        // ten minutes paused: the clock stands, the meter is flat, no part ends
        waitForRendering(s)
        mouseClick(findChild(s, "recordingPause"))
        compare(s.model.voice.paused, true)
        voice.tick(10 * 60000)
        compare(findChild(s, "recordingClock").text, "1:00:00")
        compare(s.model.voice.meter.rows().map(r => r.bar), [4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4])
        mouseClick(findChild(s, "recordingPause"))
        compare(s.model.voice.paused, false)
        voice.tick(hour)
        tryVerify(() => voice.messages(id).length === 2)
        compare(voice.messages(id)[1].attachments, [voice.part(2)])
        voice.tick(hour / 2)
        done(s)
        tryVerify(() => voice.messages(id).length === 3)
        compare(voice.messages(id)[2].text, "Meeting recording final part 03 (2:30:00 total) - the meeting has ended. Transcribe this part and finish the notes.")
        compare(voice.messages(id)[2].attachments, [voice.part(3)])
    }

    function test_done_while_busy_stages() {
        const s = make()
        const id = s.model.threadId
        start(s)
        voice.tick(60000)
        voice.setBusy(id, true)
        done(s)
        compare(voice.messages(id).length, 0)
        compare(s.model.attachments, [voice.part(1)])
        compare(snack(s), "Send it once the current reply finishes — the recording is staged as an attachment.")
        voice.setBusy(id, false)
    }

    function test_discard_kept_then_confirmed() {
        const s = make()
        start(s)
        voice.tick(30000)
        waitForRendering(s)
        mouseClick(findChild(s, "recordingDiscard"))
        compare(s.model.voice.dialog, "discard")
        compare(findChild(s, "voiceDialogBody").text, "Discard the 00:30 recorded so far? It is not saved and cannot be undone.")
        s.model.voice.answerDialog(false)
        compare(s.model.voice.recording, true)
        mouseClick(findChild(s, "recordingDiscard"))
        s.model.voice.answerDialog(true)
        tryCompare(s.model.voice, "recording", false)
        verify(!voice.exists(voice.part(1)))
        compare(voice.messages(s.model.threadId).length, 0)
        verify(s.input.visible)
    }

    // The refused microphone's notice names what this desktop has, in every language.
    function test_mic_notice_on_this_desktop_data() {
        const rows = []
        const want = {
            ko: ["데스크톱의 설정 > 소리 > 입력에서", "PulseAudio 볼륨 조절(pavucontrol)을 열고 \"입력 장치\""],
            en: ["In your desktop's Settings > Sound > Input,", "Open PulseAudio Volume Control (pavucontrol) and, under \"Input Devices\""],
            zh: ["请在桌面的“设置 > 声音 > 输入”中", "请打开 PulseAudio 音量控制（pavucontrol），在“输入设备”中"],
            zh_Hant: ["請在桌面的「設定 > 音效 > 輸入」中", "請開啟 PulseAudio 音量控制（pavucontrol），在「輸入裝置」中"],
            ja: ["デスクトップの [設定] > [サウンド] > [入力] で", "PulseAudio 音量調節 (pavucontrol) を開き、[入力デバイス] で"]
        }
        for (const lang of ["ko", "en", "zh", "zh_Hant", "ja"])
            for (const pav of [false, true])
                rows.push({ tag: lang + (pav ? "_pavucontrol" : "_desktop"), lang: lang, pav: pav, want: want[lang][pav ? 1 : 0] })
        return rows
    }
    function test_mic_notice_on_this_desktop(data) {
        Fixtures.useLanguage(data.lang)
        voice.pavucontrol = data.pav
        voice.permission = false
        const s = make()
        s.model.startMeetingRecording()
        tryCompare(s.model.voice, "dialog", "mic")
        s.model.voice.answerDialog(true)
        tryVerify(() => snack(s).startsWith(data.want), 10000, "the notice: " + snack(s))
        verify(snack(s).indexOf("Privacy") < 0 && snack(s).indexOf("개인 정보") < 0)
    }

    function test_start_results() {
        const s = make()
        // refused: the offer; Cancel shows nothing, Open settings falls back to the notice
        voice.permission = false
        s.model.startMeetingRecording()
        tryCompare(s.model.voice, "dialog", "mic")
        s.model.voice.answerDialog(false)
        compare(voice.openerCalls, 0)
        compare(snack(s), "")
        s.model.startMeetingRecording()
        tryCompare(s.model.voice, "dialog", "mic")
        s.model.voice.answerDialog(true)
        tryVerify(() => voice.openerCalls === 1)
        tryCompare(findChild(s, "snackText"), "text", "In your desktop's Settings > Sound > Input, choose your microphone and make sure it is not muted.")
        compare(s.model.voice.recording, false)
        // no microphone
        voice.permission = true
        voice.noDevice = true
        s.model.startMeetingRecording()
        tryCompare(findChild(s, "snackText"), "text", "No microphone found - connect an input device.")
        compare(s.model.voice.recording, false)
        verify(s.input.visible)
        // too short to leave a file
        voice.noDevice = false
        voice.tooShort = true
        start(s)
        done(s)
        tryCompare(findChild(s, "snackText"), "text", "Too short to save.")
        compare(voice.messages(s.model.threadId).length, 0)
    }

    function test_twelve_hours_end_as_done() {
        const s = make()
        const id = s.model.threadId
        start(s)
        for (let h = 1; h <= 12; ++h)
            voice.tick(hour)
        tryVerify(() => voice.messages(id).length === 12)
        compare(s.model.voice.recording, false)
        compare(voice.messages(id)[10].attachments, [voice.part(11)])
        compare(voice.messages(id)[11].text, "Meeting recording final part 12 (12:00:00 total) - the meeting has ended. Transcribe this part and finish the notes.")
        compare(voice.messages(id)[11].attachments, [voice.part(12)])
        verify(s.input.visible)
    }

    function test_parts_stay_in_the_recordings_thread() {
        const s = make()
        const first = s.model.threadId
        start(s)
        voice.addThread("other", false)
        voice.select("other")
        tryCompare(s.model, "threadId", "other")
        voice.tick(hour)
        compare(voice.messages("other").length, 0)
        compare(voice.messages(first).length, 0)
        compare(voice.draftPaths(first), [voice.part(1)])
        done(s)
        compare(voice.draftPaths(first), [voice.part(1), voice.part(2)])
        compare(s.model.attachments.length, 0)
        voice.select(first)
        tryCompare(s.model, "attachments", [voice.part(1), voice.part(2)])
    }

    function test_the_last_section_ends_the_recording() {
        const a = make()
        const id = a.model.threadId
        const b = createTemporaryObject(sectionComp, testCase)
        tryCompare(b.model, "threadId", id)
        start(b)
        // a section that does not receive the parts goes: the receiver keeps them
        a.destroy()
        wait(0)
        voice.tick(hour)
        tryVerify(() => voice.messages(id).length === 1)
        // the receiver goes first: the one that remains gets them
        const c = createTemporaryObject(sectionComp, testCase)
        tryCompare(c.model, "threadId", id)
        c.destroy()
        wait(0)
        voice.tick(hour)
        tryVerify(() => voice.messages(id).length === 2)
        compare(voice.recording, true)
        // the last one goes: the recording ends and its part stays in the folder, unsent
        voice.tick(60000)
        b.destroy()
        tryCompare(voice, "recording", false)
        verify(voice.exists(voice.part(3)))
        compare(voice.messages(id).length, 2)
    }

    function test_shots() {
        for (const palette of ["light", "dark"]) {
            for (const lang of ["ko", "en"]) {
                Theme.usePalette(palette)
                Fixtures.useLanguage(lang)
                voice.resetRecorder()
                const s = make()
                start(s)
                voice.tick(12 * 60000 + 34000)
                waitForRendering(s)
                shot(s, "chat_recording_" + palette + "_" + lang)
                s.destroy()
            }
        }
    }
}
