import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Chat
import Torvane.Testing

// The rule log dialog on a host and on a client of it: the events newest first with their
// icons, colours and times, the mode radios (read only on a client, following the host's log),
// passing everything only after the danger-toned confirmation, and an unreachable host's error.
ScreenTestCase {
    id: testCase
    name: "RuleAuditDialog"
    width: 600; height: 720
    readonly property var rig: Fixtures.get("rig")

    Component {
        id: dialogComp
        Rectangle {
            width: 600; height: 720
            color: Theme.background
            property alias dialog: d
            RuleAuditDialog { id: d; anchors.fill: parent }
        }
    }

    function init() {
        Theme.usePalette("light")
        Fixtures.useLanguage("en")
        rig.writeEvents()
    }

    function find(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const f = find(item.children[i], name)
            if (f)
                return f
        }
        if (item.contentItem && item.contentItem !== item) {
            const f = find(item.contentItem, name)
            if (f)
                return f
        }
        return null
    }
    function rows(page) {
        const list = find(page, "eventList")
        const out = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const r = list.contentItem.children[i]
            if (r.headline !== undefined)
                out.push(r)
        }
        return out.sort((a, b) => a.y - b.y)
    }
    function open(chat) {
        const page = createTemporaryObject(dialogComp, testCase)
        page.dialog.show(chat)
        tryVerify(() => !page.dialog.state.loading, 20000)
        waitForRendering(page)
        return page
    }

    function test_host_shows_the_log_newest_first_data() {
        return [
            { tag: "ko", lang: "ko", palette: "light", title: "규칙 기록",
              noHook: "강제 없음(부탁만) — codex는 훅 미지원 — 부탁(prompt)만 적용",
              ask: "강제 켜짐 — 사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치",
              denied: "사용자 거부 — git 작업물 버리기", blocked: "코드가 막음 — 외부 게시 금지 (git push)",
              hook: "강제 켜짐 — destructive-confirm, outbound-publish · claude 훅" },
            { tag: "en", lang: "en", palette: "light", title: "Rule log",
              noHook: "No enforcement (request only) — codex has no hook — the rules go as a request (prompt) only",
              ask: "Enforcement on — Your setting: ask before deleting or sending outside — hook set up from the next turn",
              denied: "You denied — git 작업물 버리기", blocked: "Blocked by the code — 외부 게시 금지 (git push)",
              hook: "Enforcement on — destructive-confirm, outbound-publish · claude hook" },
            { tag: "zh", lang: "zh", palette: "light", title: "规则记录",
              noHook: "不强制（仅提示） — codex 不支持钩子 — 仅以提示方式应用规则",
              ask: "强制开启 — 用户设置：删除·对外发送前询问 — 下一轮起安装钩子",
              denied: "用户已拒绝 — git 작업물 버리기", blocked: "代码已拦截 — 외부 게시 금지 (git push)",
              hook: "强制开启 — destructive-confirm, outbound-publish · claude 钩子" },
            { tag: "zhhant", lang: "zh_Hant", palette: "light", title: "規則記錄",
              noHook: "不強制（僅提示） — codex 不支援掛鉤 — 僅以提示方式套用規則",
              ask: "強制開啟 — 使用者設定：刪除·對外傳送前詢問 — 下一輪起安裝掛鉤",
              denied: "使用者已拒絕 — git 작업물 버리기", blocked: "程式碼已攔截 — 외부 게시 금지 (git push)",
              hook: "強制開啟 — destructive-confirm, outbound-publish · claude 掛鉤" },
            { tag: "ja", lang: "ja", palette: "light", title: "ルール記録",
              noHook: "強制なし（お願いのみ） — codex はフック非対応 — ルールはお願い（プロンプト）のみ",
              ask: "強制オン — ユーザー設定：削除・外部送信は確認する — 次のターンからフックを設置",
              denied: "ユーザーが拒否 — git 작업물 버리기", blocked: "コードが阻止 — 외부 게시 금지 (git push)",
              hook: "強制オン — destructive-confirm, outbound-publish · claude フック" },
            { tag: "dark_ko", lang: "ko", palette: "dark", title: "규칙 기록",
              noHook: "강제 없음(부탁만) — codex는 훅 미지원 — 부탁(prompt)만 적용",
              ask: "강제 켜짐 — 사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치",
              denied: "사용자 거부 — git 작업물 버리기", blocked: "코드가 막음 — 외부 게시 금지 (git push)",
              hook: "강제 켜짐 — destructive-confirm, outbound-publish · claude 훅" }
        ]
    }
    function test_host_shows_the_log_newest_first(data) {
        verify(Theme.usePalette(data.palette))
        verify(Fixtures.useLanguage(data.lang))
        const page = open(rig.host)
        const d = page.dialog
        compare(d.state.error, "")
        compare(d.state.count, 8)
        compare(d.texts.title, data.title)
        verify(d.state.canSwitch)
        verify(!find(page, "hostOnlyNote").visible)
        verify(find(page, "askChoice").enabled)
        verify(find(page, "askChoice").selected)
        const list = rows(page)
        verify(list.length >= 6)
        // The newest first: the engine without a hook, written with no time.
        // The app's own words in the window's language (rule titles and labels are the pack's).
        compare(list[0].headline, data.noHook)
        compare(list[1].headline, data.ask)
        compare(list[0].time, "")
        compare(list[0].icon, "shield")
        compare(list[0].ink, Theme.textSecondary)
        compare(list[3].headline, data.denied)
        compare(list[3].ink, Theme.dangerInk)
        compare(list[3].detail, "Bash: git reset --hard")
        compare(list[4].headline, data.blocked)
        compare(list[4].icon, "block")
        compare(list[5].icon, "check_circle")
        compare(list[5].ink, Theme.successInk)
        verify(/^\d\d-\d\d \d\d:\d\d$/.test(list[5].time))
        const oldest = find(page, "eventList")
        oldest.positionViewAtEnd()
        waitForRendering(page)
        const last = rows(page)
        compare(last[last.length - 1].headline, data.hook)
        oldest.positionViewAtBeginning()
        waitForRendering(page)
        shot(page, data.palette === "dark" ? "rule_audit_dark_ko" : "rule_audit_light_" + data.tag)
    }

    function test_pass_all_asks_first_and_ask_saves_at_once() {
        verify(Fixtures.useLanguage("ko"))
        const page = open(rig.host)
        const d = page.dialog
        compare(d.state.mode, RuleAuditDialogState.Ask)
        mouseClick(find(page, "passAllChoice"))
        tryVerify(() => d.confirming)
        const confirm = find(page, "passAllConfirm")
        compare(confirm.tone, QoDialogTone.Danger)
        compare(confirm.title, "정지 없이 모두 통과")
        compare(confirm.actions, ["취소", "모두 통과로 바꾸기"])
        shot(page, "rule_audit_confirm_light_ko")
        // Cancel keeps the mode and writes nothing.
        mouseClick(find(confirm, "action0"))
        verify(!d.confirming)
        compare(d.state.mode, RuleAuditDialogState.Ask)
        compare(rig.modeFile(), "")
        verify(find(page, "askChoice").selected)
        // Confirmed: the file, the host's mode and the reloaded log follow.
        mouseClick(find(page, "passAllChoice"))
        tryVerify(() => d.confirming)
        mouseClick(find(confirm, "action1"))
        tryCompare(d.state, "mode", RuleAuditDialogState.PassAll, 10000)
        tryVerify(() => !d.state.busy && !d.state.loading, 10000)
        compare(rig.modeFile(), "{\"mode\":\"passAll\"}")
        compare(rig.hostMode(), 1)
        compare(rows(page)[0].headline, "강제 없음(부탁만) — 사용자 설정: 정지 없이 모두 통과")
        compare(find(page, "modeShield").name, "shield_fill")
        compare(find(page, "modeShield").color, Theme.warning)
        // Back to asking: no confirmation.
        mouseClick(find(page, "askChoice"))
        verify(!d.confirming)
        tryCompare(d.state, "mode", RuleAuditDialogState.Ask, 10000)
        compare(rig.modeFile(), "{\"mode\":\"ask\"}")
    }

    function test_client_reads_the_hosts_log_and_mode() {
        const page = open(rig.client)
        const d = page.dialog
        compare(d.state.error, "")
        compare(d.state.count, 8)
        verify(!d.state.canSwitch)
        verify(find(page, "hostOnlyNote").visible)
        compare(find(page, "hostOnlyNote").text, "Change on the host only")
        verify(!find(page, "askChoice").enabled)
        verify(!find(page, "passAllChoice").enabled)
        // The newest enforce-off names an engine without a hook: the host still asks.
        compare(d.state.mode, RuleAuditDialogState.Ask)
        shot(page, "rule_audit_client_light_en")
        // A click on a disabled choice does nothing, and does not close the dialog.
        mouseClick(find(page, "passAllChoice"))
        verify(!d.confirming)
        verify(d.shown)
        // The host switches; the client's refresh shows its new mode.
        const hostPage = open(rig.host)
        mouseClick(find(hostPage, "passAllChoice"))
        tryVerify(() => hostPage.dialog.confirming)
        mouseClick(find(find(hostPage, "passAllConfirm"), "action1"))
        tryCompare(hostPage.dialog.state, "mode", RuleAuditDialogState.PassAll, 10000)
        hostPage.dialog.hide()
        hostPage.visible = false
        waitForRendering(page)
        mouseClick(find(page, "refreshButton"))
        tryCompare(d.state, "mode", RuleAuditDialogState.PassAll, 20000)
    }

    function test_an_unreachable_host_shows_the_error() {
        const page = open(rig.unreachable)
        const d = page.dialog
        verify(d.state.error.startsWith("Could not read the log — "))
        verify(find(page, "errorText").visible)
        verify(!find(page, "eventList").visible)
        // Refresh tries again (and fails again).
        mouseClick(find(page, "refreshButton"))
        tryVerify(() => !d.state.loading, 20000)
        verify(d.state.error.startsWith("Could not read the log — "))
    }

    function test_closing_answers_the_opener() {
        const page = createTemporaryObject(dialogComp, testCase)
        const spy = createTemporaryObject(spyComp, testCase, { target: RuleAuditDialogs, signalName: "closed" })
        RuleAuditDialogs.showRuleAuditDialog(rig.host)
        verify(page.dialog.shown)
        tryVerify(() => !page.dialog.state.loading, 20000)
        waitForRendering(page)
        mouseClick(find(page, "action0"))
        verify(!page.dialog.shown)
        compare(spy.count, 1)
    }
    Component { id: spyComp; SignalSpy {} }
}
