/*
 * Backs the rule log dialog with a list model of audit events and a state object that loads them
 * and switches the enforcement mode. open() shows the service's current mode and starts load(),
 * whose coroutine clears the rows, waits for the service's recent events and fills them in again.
 * A shared run counter, raised by each load and by closing, tells a late answer that it is stale.
 * A pick either saves at once or waits for answerConfirm(), and a finished save loads again, so
 * the mode shown comes from the service or the log. Texts are chosen when they are read, by the
 * current UI language's index from 0 to 4, and a language change only announces that they must be
 * read again.
 */
#include "app/ui/chat/rule_audit_dialog.h"

#include <QDateTime>
#include <QJSEngine>

#include <algorithm>

#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"

namespace torvane::app::ui {

namespace {

using chat::ChatService;

// The index is clamped, so a language number outside 0 to 4 takes the nearest entry and does not
// read past the array: 7 gives the fifth text, -1 the first.
QString five(const char* const (&texts)[5], int lang) { return QString::fromUtf8(texts[std::clamp(lang, 0, 4)]); }

// Both conversions test for pass-all alone, so any other value falls to asking, the mode that
// stops for the user.
RuleEnforceMode toCore(RuleAuditDialogState::Mode m) {
  return m == RuleAuditDialogState::PassAll ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
}
RuleAuditDialogState::Mode fromCore(RuleEnforceMode m) {
  return m == RuleEnforceMode::passAll ? RuleAuditDialogState::PassAll : RuleAuditDialogState::Ask;
}

}  // namespace

// ---- the event rows -----------------------------------------------------------------------------

namespace {

// The reason of an enforce or enforce-off event: the chat writes these forms in Korean.
QString noteIn(const QString& note, int lang) {
  // The first entry of these tables is empty because headline() answers language 0 before it calls
  // here; the Korean note is then used as it was written.
  static const char* const ask[5] = {
      "", "Your setting: ask before deleting or sending outside — hook set up from the next turn",
      "用户设置：删除·对外发送前询问 — 下一轮起安装钩子", "使用者設定：刪除·對外傳送前詢問 — 下一輪起安裝掛鉤",
      "ユーザー設定：削除・外部送信は確認する — 次のターンからフックを設置"};
  static const char* const passAll[5] = {"", "Your setting: pass everything without stopping",
                                         "用户设置：不停止，全部放行", "使用者設定：不停止，全部放行",
                                         "ユーザー設定：停止せずにすべて通過"};
  static const char* const hook[5] = {"", " hook", " 钩子", " 掛鉤", " フック"};
  static const char* const noHook[5] = {"", " has no hook — the rules go as a request (prompt) only",
                                        " 不支持钩子 — 仅以提示方式应用规则", " 不支援掛鉤 — 僅以提示方式套用規則",
                                        " はフック非対応 — ルールはお願い（プロンプト）のみ"};
  static const char* const failed[5] = {"", "Hook setup failed — ", "钩子安装失败 — ", "掛鉤安裝失敗 — ",
                                        "フックの設置に失敗 — "};
  // Notes with a fixed wording are compared whole; the forms below carry a variable part, so only
  // their fixed beginning or end is matched and the rest is kept. These Korean literals must stay
  // equal to what the chat writes, or the note falls through untranslated.
  if (note == QString::fromUtf8(kAskNote)) return five(ask, lang);
  if (note == QString::fromUtf8(kPassAllNote)) return five(passAll, lang);
  const QString noHookKo = QStringLiteral("는 훅 미지원 — 부탁(prompt)만 적용");
  // The words in front of the ending are kept and the translated ending is joined on, so its
  // leading space belongs to the translation: "X는 훅 미지원 — …" becomes "X has no hook — …" in
  // English.
  if (note.endsWith(noHookKo)) return note.chopped(noHookKo.size()) + five(noHook, lang);
  const QString failedKo = QStringLiteral("훅 설치 실패 — ");
  if (note.startsWith(failedKo)) return five(failed, lang) + note.mid(failedKo.size());
  const QString hookKo = QStringLiteral(" 훅");
  // This ending is short, so the separator " · " must be present too; a note that merely ends in
  // the same word is left alone. "A · B 훅" becomes "A · B hook".
  if (note.endsWith(hookKo) && note.contains(QStringLiteral(" · ")))
    return note.chopped(hookKo.size()) + five(hook, lang);
  return note;
}

}  // namespace

// Of the four roles only the headline depends on the language, so the rows are repainted for that
// role without a reset. With no rows there is no first or last index to name, hence the check.
RuleAuditEvents::RuleAuditEvents(QObject* parent) : QAbstractListModel(parent) {
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    if (!events_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {HeadlineRole});
  });
}

QString RuleAuditEvents::headline(const RuleAuditEvent& e, int lang) {
  static const char* const on[5] = {"", "Enforcement on — ", "强制开启 — ", "強制開啟 — ", "強制オン — "};
  static const char* const off[5] = {"", "No enforcement (request only) — ", "不强制（仅提示） — ",
                                     "不強制（僅提示） — ", "強制なし（お願いのみ） — "};
  static const char* const deny[5] = {"", "Blocked by the code — ", "代码已拦截 — ", "程式碼已攔截 — ",
                                      "コードが阻止 — "};
  static const char* const ask[5] = {"", "Approval requested — ", "请求批准 — ", "請求核准 — ", "承認を要求 — "};
  static const char* const approved[5] = {"", "You allowed — ", "用户已批准 — ", "使用者已核准 — ",
                                          "ユーザーが承認 — "};
  static const char* const denied[5] = {"", "You denied — ", "用户已拒绝 — ", "使用者已拒絕 — ", "ユーザーが拒否 — "};
  static const char* const timedOut[5] = {"", "Denied after a time-out — ", "超时拒绝 — ", "逾時拒絕 — ",
                                          "タイムアウトで拒否 — "};
  // Korean comes from the event itself; the tables below therefore hold an empty entry 0.
  if (lang == 0) return e.headline();
  const QString what = e.title + QStringLiteral(" (") + e.detected + QLatin1Char(')');
  switch (e.kind) {
    case RuleAuditKind::enforce: return five(on, lang) + noteIn(e.note, lang);
    case RuleAuditKind::enforceOff: return five(off, lang) + noteIn(e.note, lang);
    case RuleAuditKind::deny: return five(deny, lang) + what;
    case RuleAuditKind::ask: return five(ask, lang) + what;
    case RuleAuditKind::answer:
      // For an answer only the detected text follows the prefix, without the rule's title. An
      // outcome that is neither "approved" nor "denied" reads as a time-out.
      if (e.outcome == QLatin1String("approved")) return five(approved, lang) + e.detected;
      if (e.outcome == QLatin1String("denied")) return five(denied, lang) + e.detected;
      return five(timedOut, lang) + e.detected;
  }
  // Reached only by a kind outside the cases above; such a row gets an empty headline.
  return {};
}

int RuleAuditEvents::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

// Rows past the end give an empty value, so a view that asks with an old index does not read
// outside the vector.
QVariant RuleAuditEvents::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const RuleAuditEvent& e = events_[static_cast<size_t>(index.row())];
  switch (role) {
    case HeadlineRole: return headline(e, static_cast<int>(i18n::currentLang()));
    case ToneRole: return toneOf(e);
    case TimeRole: return timeText(e.at);
    // The tool is shown only together with a subject, as in "Bash: rm x"; without a subject the
    // whole detail is empty, even if a tool is known.
    case DetailRole: return e.subject.isEmpty() ? QString() : e.tool + QStringLiteral(": ") + e.subject;
    default: return {};
  }
}

QHash<int, QByteArray> RuleAuditEvents::roleNames() const {
  return {{HeadlineRole, "headline"}, {ToneRole, "tone"}, {TimeRole, "time"}, {DetailRole, "detail"}};
}

// A full reset tells views to drop their indexes and read all rows again. The vector must be
// replaced between the begin and end calls.
void RuleAuditEvents::reset(std::vector<RuleAuditEvent> newestFirst) {
  beginResetModel();
  events_ = std::move(newestFirst);
  endResetModel();
}

// A denial and a time-out share the refused tone, since only "approved" is singled out. Switching
// enforcement off leaves the switch and shares the final return with any unlisted kind.
RuleAuditEvents::Tone RuleAuditEvents::toneOf(const RuleAuditEvent& e) {
  switch (e.kind) {
    case RuleAuditKind::ask: return AskTone;
    case RuleAuditKind::deny: return DenyTone;
    case RuleAuditKind::answer: return e.outcome == QLatin1String("approved") ? ApprovedTone : RefusedTone;
    case RuleAuditKind::enforce: return EnforceTone;
    case RuleAuditKind::enforceOff: break;
  }
  return EnforceOffTone;
}

QString RuleAuditEvents::timeText(int64_t at) {
  if (at < 1) return {};
  return QDateTime::fromSecsSinceEpoch(at).toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
}

// ---- the dialog ---------------------------------------------------------------------------------

RuleAuditDialogState::RuleAuditDialogState(QObject* parent) : QObject(parent) {
  // The error line begins with a translated prefix, so it has to be announced along with the texts
  // when the language changes.
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, &RuleAuditDialogState::textsChanged);
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, &RuleAuditDialogState::errorChanged);
}

RuleAuditDialogState::~RuleAuditDialogState() = default;

QObject* RuleAuditDialogState::chat() const { return chat_; }

// chatChanged also notifies canSwitch, which is worked out from the chat's settings.
void RuleAuditDialogState::setChat(QObject* chat) {
  if (chat_ == chat) return;
  chat_ = chat;
  emit chatChanged();
}

// The chat is held by a QPointer, so a chat that was destroyed gives null here, as does an object
// of another class. Callers test the result each time.
ChatService* RuleAuditDialogState::svc() const { return qobject_cast<ChatService*>(chat_.data()); }

// The mode can be changed only when the chat names no remote host, neither by address nor by
// device id. Without a chat service the answer is no.
bool RuleAuditDialogState::canSwitch() const {
  const ChatService* s = svc();
  if (!s) return false;
  const chat::ChatSettings& st = s->store().settings();
  return !st.remoteHost && !st.remoteHostVid;
}

// The bare message is stored and the prefix added on each read, so an error already showing
// changes language with the rest.
QString RuleAuditDialogState::error() const {
  if (!error_) return {};
  return texts().value(QStringLiteral("errorPrefix")).toString() + *error_;
}

void RuleAuditDialogState::setError(std::optional<QString> e) {
  if (error_ == e) return;
  error_ = std::move(e);
  emit errorChanged();
}

void RuleAuditDialogState::setMode(Mode m) {
  if (mode_ == m) return;
  mode_ = m;
  emit modeChanged();
}

void RuleAuditDialogState::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  emit busyChanged();
}

// The service's mode is shown first, so the radios are right while the log is still loading; the
// load sets the mode again when it ends.
void RuleAuditDialogState::open() {
  open_ = true;
  if (ChatService* s = svc(); s && s->ai()) setMode(fromCore(s->ai()->ruleEnforceMode()));
  load();
}

// Raising the counter makes the number held by a running load stale. Clearing confirming_ makes a
// confirmation answered after closing do nothing.
void RuleAuditDialogState::close() {
  open_ = false;
  confirming_ = false;
  ++*run_;
}

// Each load keeps its own copy of the number it was given. If loads 1 and 2 overlap, the counter
// stands at 2, so load 1 finds 1 != 2 and leaves the rows to load 2.
void RuleAuditDialogState::load() {
  const auto run = std::make_shared<int>(++*run_);
  torvane::app::detach(loadTask(run), QStringLiteral("rule log"));
}

QCoro::Task<void> RuleAuditDialogState::loadTask(std::shared_ptr<int> run) {
  // The coroutine runs detached and may resume after the dialog's state is gone. The pointer must
  // be tested before any member is touched after the wait.
  QPointer<RuleAuditDialogState> self(this);
  events_.reset({});
  loading_ = true;
  emit eventsChanged();
  setError(std::nullopt);
  ChatService* s = svc();
  std::optional<QString> failure;
  std::vector<RuleAuditEvent> got;
  try {
    // A missing service is thrown so that it takes the same path as a failed read. The text is
    // kept in a local until the check for a stale run has passed.
    if (!s || !s->ai()) throw std::runtime_error("no chat");
    got = co_await s->ai()->ruleAuditRecent();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Closed, or loaded again, meanwhile: this answer is stale.
  if (!self || !open_ || *run != *run_) co_return;
  loading_ = false;
  if (failure) {
    setError(failure);
    emit eventsChanged();
    co_return;
  }
  // The service is looked up again because the chat may have changed or gone during the wait.
  // Where the mode cannot be switched here, it is worked out from the events instead, which must
  // happen before they are reversed and moved away.
  const Mode shown = canSwitch() && svc() && svc()->ai() ? fromCore(svc()->ai()->ruleEnforceMode())
                                                         : fromCore(ruleEnforceModeFromAudit(got));
  std::reverse(got.begin(), got.end());
  events_.reset(std::move(got));
  setMode(shown);
  emit eventsChanged();
}

void RuleAuditDialogState::pick(int m) {
  // QML passes a plain int, so a value such as 7 first maps to Ask here; the next test looks at
  // the raw number and refuses it.
  const Mode mode = m == PassAll ? PassAll : Ask;
  if ((m != Ask && m != PassAll) || mode == mode_ || busy_ || !canSwitch() || !open_) return;
  if (mode == PassAll) {
    // The flag is set before the signal, so a handler that answers at once is not ignored by
    // answerConfirm().
    confirming_ = true;
    emit confirmRequested();
    return;
  }
  torvane::app::detach(saveTask(mode), QStringLiteral("rule mode"));
}

// Only the first answer to an open question counts; a second one finds the flag cleared and
// returns.
void RuleAuditDialogState::answerConfirm(bool yes) {
  if (!confirming_) return;
  confirming_ = false;
  if (!yes || !open_) {
    // The radios follow the mode kept, not the cancelled pick.
    emit modeChanged();
    return;
  }
  torvane::app::detach(saveTask(PassAll), QStringLiteral("rule mode"));
}

// The new mode is not set here: load() reads it back from the service or the log after the save.
// busy_ makes pick() refuse another choice while the save waits.
QCoro::Task<void> RuleAuditDialogState::saveTask(Mode mode) {
  QPointer<RuleAuditDialogState> self(this);
  setBusy(true);
  std::optional<QString> failure;
  try {
    ChatService* s = svc();
    if (!s || !s->ai()) throw std::runtime_error("no chat");
    co_await s->ai()->setRuleEnforceMode(toCore(mode));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self || !open_) co_return;
  if (failure) setError(failure);
  setBusy(false);
  load();
}

QVariantMap RuleAuditDialogState::texts() const { return textsFor(static_cast<int>(i18n::currentLang())); }

// The keys are the names by which the texts are looked up. error() reads "errorPrefix" from this
// map, and a renamed key would yield an empty prefix without any failure.
QVariantMap RuleAuditDialogState::textsFor(int lang) {
  static const char* const kTitle[5] = {"규칙 기록", "Rule log", "规则记录", "規則記錄", "ルール記録"};
  static const char* const kRefresh[5] = {"새로고침", "Refresh", "刷新", "重新整理", "更新"};
  static const char* const kHeading[5] = {"강제 모드", "Enforcement mode", "强制模式", "強制模式", "強制モード"};
  static const char* const kHostOnly[5] = {"호스트에서만 바꿀 수 있습니다", "Change on the host only",
                                           "仅可在主机上更改", "僅可在主機上更改", "ホストでのみ変更可"};
  static const char* const kAsk[5] = {"삭제·외부 전송은 허락 받기", "Ask before deleting or sending outside",
                                      "删除·对外发送前询问", "刪除·對外傳送前詢問", "削除・外部送信は確認する"};
  static const char* const kAskLine[5] = {"기본. 코드가 멈춰 세우고 승인 창이 뜹니다.",
                                          "Default. The code stops and asks you.", "默认。代码会停下并弹出确认。",
                                          "預設。程式碼會停下並彈出確認。", "既定。コードが止めて確認を出します。"};
  static const char* const kPass[5] = {"정지 없이 모두 통과", "Pass everything without stopping", "不停止，全部放行",
                                       "不停止，全部放行", "停止せずにすべて通過"};
  static const char* const kPassLine[5] = {
      "이 호스트에서 AI가 삭제·푸시·업로드를 묻지 않고 실행합니다. 기록은 남습니다.",
      "The AI deletes, pushes and uploads on this host without asking. It is still logged.",
      "此主机上 AI 不经询问执行删除、推送、上传。仍会记录。", "此主機上 AI 不經詢問執行刪除、推送、上傳。仍會記錄。",
      "このホストで AI が削除・プッシュ・アップロードを確認なしで実行します。記録は残ります。"};
  static const char* const kError[5] = {"기록을 읽지 못했습니다 — ", "Could not read the log — ", "无法读取记录 — ",
                                        "無法讀取記錄 — ", "記録を読み取れませんでした — "};
  static const char* const kClose[5] = {"닫기", "Close", "关闭", "關閉", "閉じる"};
  static const char* const kConfirm[5] = {
      "이 호스트에서 AI가 삭제·푸시·업로드를 묻지 않고 실행합니다. 규칙 문구는 그대로 실려 AI가 말로 물을 수는 "
      "있지만, 코드가 멈춰 세우지는 않습니다. 켜고 끈 사실은 규칙 기록에 남습니다.",
      "On this host the AI will delete, push and upload without asking. The rule text still goes to the AI so it may "
      "ask in words, but the code will not stop it. Turning this on and off is written to the rule log.",
      "在此主机上，AI 将不经询问执行删除、推送和上传。规则文本仍会发送给 AI，它可能会口头询问，但代码不会拦截。开关记录会"
      "写入规则记录。",
      "在此主機上，AI 將不經詢問執行刪除、推送和上傳。規則文字仍會發送給 AI，它可能會口頭詢問，但程式碼不會攔截。開關記錄會"
      "寫入規則記錄。",
      "このホストでは AI が削除・プッシュ・アップロードを確認なしで実行します。ルール文は AI に渡るので口頭で尋ねることは"
      "ありますが、コードは止めません。切り替えはルール記録に残ります。"};
  static const char* const kCancel[5] = {"취소", "Cancel", "取消", "取消", "キャンセル"};
  static const char* const kSwitch[5] = {"모두 통과로 바꾸기", "Switch to pass all", "切换为全部放行", "切換為全部放行",
                                         "すべて通過に切り替え"};
  // This text exists in two versions only: Korean for index 0 and English for every other index.
  const QString empty =
      lang == 0 ? QStringLiteral(
                      "아직 기록이 없습니다.\n\n코드가 막아 세운 도구 호출과 그에 대한 답(승인·거부·시간초과), 그리고 "
                      "강제가 켜지고 꺼진 시점만 남습니다. 규칙에 걸리지 않은 평범한 작업은 여기 남지 않습니다 — 그건 "
                      "대화의 \"AI가 한 일\"에 그대로 있습니다.")
                : QStringLiteral(
                      "Nothing recorded yet.\n\nThis keeps tool calls the code stopped, your answer to each (allowed / "
                      "denied / timed out), and when enforcement turned on or off. Ordinary work that no rule stopped "
                      "is not here — it is in the \"What the AI did\" log in the chat.");
  return {{QStringLiteral("title"), five(kTitle, lang)},
          {QStringLiteral("refresh"), five(kRefresh, lang)},
          {QStringLiteral("heading"), five(kHeading, lang)},
          {QStringLiteral("hostOnly"), five(kHostOnly, lang)},
          {QStringLiteral("ask"), five(kAsk, lang)},
          {QStringLiteral("askLine"), five(kAskLine, lang)},
          {QStringLiteral("passAll"), five(kPass, lang)},
          {QStringLiteral("passAllLine"), five(kPassLine, lang)},
          {QStringLiteral("errorPrefix"), five(kError, lang)},
          {QStringLiteral("empty"), empty},
          {QStringLiteral("close"), five(kClose, lang)},
          {QStringLiteral("confirmTitle"), five(kPass, lang)},
          {QStringLiteral("confirmText"), five(kConfirm, lang)},
          {QStringLiteral("cancel"), five(kCancel, lang)},
          {QStringLiteral("switch"), five(kSwitch, lang)}};
}

RuleAuditDialogs* RuleAuditDialogs::create(QQmlEngine* qml, QJSEngine* js) {
  return qml::singletonPart(qml, js, &qml::CoreParts::ruleAudit, "RuleAuditDialogs");
}

void RuleAuditDialogs::showRuleAuditDialog(QObject* chat) { emit showRequested(chat); }

}  // namespace torvane::app::ui
