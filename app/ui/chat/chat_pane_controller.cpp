/*
 * Backs the chat pane: it turns the state of the chat service, its store, the host client and the
 * AI hooks into values the view can bind, and passes the user's actions back to them. classBegin()
 * takes the section and the replaceable environment, componentComplete() connects the change
 * signals, and refresh() recomputes the shown values and hands them to lastShown_ with their
 * notifiers. Coroutines started by actions are given to the service's detach(), so the view does
 * not wait for them. The typing bubble's rotating phrase and the environment's default functions
 * are here too.
 */
#include "app/ui/chat/chat_pane_controller.h"

#include <QDesktopServices>
#include <QPointer>
#include <QRandomGenerator>

#include "app/chat/chat_ai_hooks.h"
#include "app/chat/ai/setup_texts.h"
#include "app/chat/host/chat_account_host.h"
#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/core/pane_rules.h"
#include "app/ui/chat/rule_audit_dialog.h"
#include "app/ui/kit/theme.h"

namespace torvane::app::ui {

using i18n::t5;


// ---- the typing bubble's phrase ----

namespace {
// One source shared by the typing bubbles, so a replacement reaches draws made later by bubbles
// that already exist. The default gives 0 to bound - 1, and 0 when bound is zero or less, so an
// empty phrase list still yields an index.
std::function<int(int)>& randomSource() {
  static std::function<int(int)> f = [](int bound) {
    return bound > 0 ? static_cast<int>(QRandomGenerator::global()->bounded(bound)) : 0;
  };
  return f;
}
// Asked again on each call, so the phrase list follows a language change while a bubble is
// showing.
bool korean() { return i18n::currentLang() == AppLang::ko; }
}  // namespace

// An empty function puts the default source back. Indexes already drawn stay as they are.
void TypingPhrases::setRandom(std::function<int(int)> f) {
  randomSource() = f ? std::move(f) : [](int bound) {
    return bound > 0 ? static_cast<int>(QRandomGenerator::global()->bounded(bound)) : 0;
  };
}

TypingPhrases::TypingPhrases(QObject* parent) : QObject(parent) {
  // The draw is bounded by the size of the current language's list; advance() fits the index again
  // if that size changes.
  index_ = randomSource()(static_cast<int>(pane::typingPhrases(korean()).size()));
  timer_.setInterval(4000);
  connect(&timer_, &QTimer::timeout, this, &TypingPhrases::advance);
  timer_.start();
  fillWords();
}

void TypingPhrases::advance() {
  const int n = static_cast<int>(pane::typingPhrases(korean()).size());
  // The list may have another length since the last tick, so the old index is folded into it
  // first: 7 in a list of 5 becomes 2. The max keeps an empty list from causing a division by
  // zero. The draw covers 0 to n - 2, and below two phrases there is no draw.
  index_ = pane::nextPhraseIdx(index_ % std::max(n, 1), n, n >= 2 ? randomSource()(n - 1) : 0);
  // Filled before the signal, so a handler of phraseChanged finds words that match the new phrase.
  fillWords();
  emit phraseChanged();
}

QString TypingPhrases::phrase() const { return pane::typingPhrase(index_, korean()); }

void TypingPhrases::fillWords() {
  const QStringList parts = phrase().split(QLatin1Char(' '));
  // One size per word is needed, since the loop reads sizes at each word's position. Even an empty
  // phrase splits into one empty part, so there is at least one row.
  const auto sizes = pane::wavyWordSizes(index_, static_cast<int>(parts.size()));
  QVariantList rows;
  for (qsizetype w = 0; w < parts.size(); ++w)
    rows << QVariantMap{{QStringLiteral("word"), parts[w]}, {QStringLiteral("size"), sizes[static_cast<size_t>(w)]}};
  words_.set(rows);
}

// ---- the environment ----

ChatPaneEnv ChatPaneEnv::appDefaults(const ChatSectionEnv& section) {
  ChatPaneEnv e;
  // The functions below keep a pointer to the section and ask for its service only when called.
  // The section therefore has to outlive this environment and the copies controllers make of it.
  auto svc = [sec = &section] { return &sec->service(); };
  e.devices = [svc] { return svc()->env().account().devices(); };
  e.selfDevice = [svc] { return svc()->env().account().selfDevice(); };
  e.siteBase = [svc] {
    // The variable replaces the whole base, scheme included; unset or empty, the base is built
    // from the invite site in the settings.
    const QString set = qEnvironmentVariable("TORVANE_SITE_BASE");
    return set.isEmpty() ? QStringLiteral("https://") + svc()->env().settings.inviteSite : set;
  };
  e.openUrl = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  e.rulePassAll = [svc] {
    chat::ChatAiHooks* ai = svc()->ai();
    // Without AI hooks the answer is false, so the rule log keeps its ordinary label.
    return ai && ai->ruleEnforceMode() == RuleEnforceMode::passAll;
  };
  e.cancelTransfer = [svc](QString id) { svc()->cancelTransfer(id); };
  e.retryTransfer = [svc](QString id) { svc()->retryTransfer(id); };
  e.reconcileHostAvailability = [svc]() { return chat::AccountAiHost::of(*svc()).reconcileHostAvailability(); };
  e.takeHostRevokedNotice = [svc]() -> std::optional<QString> {
    chat::AccountAiHost& host = chat::AccountAiHost::of(*svc());
    // Copied before the clear, so the caller still gets the text while the host's own notice is
    // reset.
    const std::optional<QString> notice = host.hostRevokedNotice();
    host.clearHostRevokedNotice();
    return notice;
  };
  e.retryGuestRoomNow = [svc](QString roomId) { return svc()->retryGuestRoomNow(std::move(roomId)); };
  return e;
}

// ---- the model ----

ChatPaneController::ChatPaneController(QObject* parent) : QObject(parent) {}

void ChatPaneController::classBegin() {
  // QML calls this before it sets any property, so section_ and env_ are ready when the first
  // bindings read the getters.
  const ChatScreenEnvs& envs = chatScreensOf(this);
  section_ = envs.section;
  env_ = envs.pane;
}

ChatPaneController::~ChatPaneController() {
  mounted_ = false;
  // The links are cut here, while the members still exist. Left to QObject's destructor, a late
  // signal could run refresh() on members already destroyed.
  for (const auto& c : links_) disconnect(c);
}

void ChatPaneController::componentComplete() {
  mounted_ = true;
  auto& store = svc().store();
  // One change can alter several shown values, such as the banner and the role text together, so
  // these signals all lead to the same full recompute.
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged, &chat::ChatStore::busyChanged,
                   &chat::ChatStore::settingsChanged}) {
    links_.push_back(connect(&store, sig, this, &ChatPaneController::refresh));
  }
  auto& client = svc().client();
  for (auto sig : {&chat::ChatHostClient::hostReachableChanged, &chat::ChatHostClient::hostEngineChanged,
                   &chat::ChatHostClient::outboxChanged}) {
    links_.push_back(connect(&client, sig, this, &ChatPaneController::refresh));
  }
  // The hooks are reached only as a plain QObject, so the connection goes by name. refresh() has
  // to stay a slot, and a renamed signal would show up only as a runtime warning.
  if (QObject* ai = aiObject()) links_.push_back(connect(ai, SIGNAL(changed()), this, SLOT(refresh())));
  // The typing model carries a finished ink colour, which has to be computed again for a new
  // palette.
  links_.push_back(connect(&Theme::instance(), &Theme::paletteChanged, this, &ChatPaneController::refresh));
  // The cast gives null when no app state is supplied or it is of another type; the pane then runs
  // without device and account events.
  if (auto* app = qobject_cast<AppState*>(env_.appState ? env_.appState() : nullptr)) {
    for (auto sig : {&AppState::devicesChanged, &AppState::overlayChanged, &AppState::accountChanged,
                     &AppState::registrationChanged}) {
      links_.push_back(connect(app, sig, this, &ChatPaneController::appChanged));
    }
  }
  // The other values are read through their getters, but this row list is otherwise filled only in
  // refresh(), so approvals already waiting would stay hidden until the next signal.
  approvals_.set(approvalRows());
}

chat::ChatService& ChatPaneController::svc() const { return section_.service(); }
const chat::ChatThread* ChatPaneController::current() const { return svc().store().current(); }
// A cast across from the hooks interface to QObject; null when there are no hooks or their class
// is not a QObject.
QObject* ChatPaneController::aiObject() const { return dynamic_cast<QObject*>(svc().ai()); }

QVariantMap ChatPaneController::texts() const {
  // Built anew on each call, because the strings depend on the language and the rule log's label
  // also on the pass-all mode. refresh() compares nothing itself and simply passes the map on.
  return {
      {QStringLiteral("live"), t5("AI 응답 중", "AI is responding", "AI 正在回复", "AI 正在回覆", "AI が応答中")},
      {QStringLiteral("find"),
       t5("이 대화에서 찾기", "Find in this chat", "在此对话中查找", "在此對話中尋找", "この会話内を検索")},
      {QStringLiteral("ruleLog"),
       rulePassAll() ? t5("규칙 기록 · 모두 통과 중", "Rule log · passing everything", "规则记录 · 全部放行中",
                          "規則記錄 · 全部放行中", "ルール記録 · すべて通過中")
                     : t5("규칙 기록", "Rule log", "规则记录", "規則記錄", "ルール記録")},
      {QStringLiteral("configure"), t5("설정", "Configure", "设置", "設定", "設定")},
      {QStringLiteral("regenerate"), t5("다시 생성", "Regenerate", "重新生成", "重新生成", "再生成")},
      {QStringLiteral("retry"), t5("다시 시도", "Retry", "重试", "重試", "再試行")},
      {QStringLiteral("allow"), t5("이번만 허용", "Allow once", "仅此一次允许", "僅此一次允許", "今回のみ許可")},
      {QStringLiteral("deny"), t5("거부", "Deny", "拒绝", "拒絕", "拒否")},
      {QStringLiteral("help"), chat::engineHelpLabel()},
      {QStringLiteral("settings"), chat::aiSettingsLabel()},
      {QStringLiteral("dismiss"), t5("닫기", "Dismiss", "关闭", "關閉", "閉じる")},
      {QStringLiteral("emptyTitle"),
       t5("이 컴퓨터의 AI와 대화하세요", "Chat with this computer's AI", "与这台电脑的 AI 对话", "與這台電腦的 AI 對話",
          "このパソコンの AI とチャット")},
      {QStringLiteral("emptySubtitle"),
       t5("내 정액제 구독으로 그대로 동작합니다 (토큰 아님).", "Runs on your own subscription — no API tokens.",
          "使用您自己的订阅运行（非 API 令牌）。", "使用您自己的訂閱運行（非 API 權杖）。",
          "ご自身のサブスクリプションで動作します（APIトークン不要）。")},
      {QStringLiteral("drop"),
       t5("여기에 놓아 첨부", "Drop to attach", "拖放到此处添加附件", "拖放到此處新增附件", "ここにドロップして添付")},
      {QStringLiteral("findHint"), t5("이 대화에서 찾기 — 낱말 여러 개는 모두 포함",
                                      "Find in this chat — all words must match", "在此对话中查找 — 多个词需全部包含",
                                      "在此對話中尋找 — 多個詞需全部包含", "この会話内を検索 — 複数語はすべて含む")},
      {QStringLiteral("findNone"), t5("없음", "None", "无", "無", "なし")},
      {QStringLiteral("previous"), t5("이전", "Previous", "上一个", "上一個", "前へ")},
      {QStringLiteral("next"), t5("다음", "Next", "下一个", "下一個", "次へ")},
      {QStringLiteral("close"), t5("닫기", "Close", "关闭", "關閉", "閉じる")},
  };
}

bool ChatPaneController::hasThread() const { return current() != nullptr; }
bool ChatPaneController::busy() const { return svc().busy(); }

QString ChatPaneController::roleIcon() const {
  // Only the icon is used here, so the room flag, labels and engine are left blank; roleText()
  // supplies them.
  return pane::roleLabel(svc().store().settings(), false, {}, {}, {}).icon;
}

QString ChatPaneController::roleText() const {
  const auto& s = svc().store().settings();
  const auto* t = current();
  // The device list is called without a check, here and in hostBanner(), so a replaced environment
  // has to provide it.
  const auto host = pane::hostDeviceOf(s, env_.devices());
  return pane::roleLabel(s, t && t->isRoom, pane::remoteHostLabel(s, host), pane::remoteHostRoomLabel(s),
                         svc().client().hostEngine())
      .text;
}

bool ChatPaneController::liveShown() const { return pane::liveChatId(current(), busy()).has_value(); }
bool ChatPaneController::rulePassAll() const { return env_.rulePassAll && env_.rulePassAll(); }

QVariantMap ChatPaneController::hostBanner() const {
  pane::HostBannerIn in;
  in.thread = current();
  in.settings = svc().store().settings();
  in.reachable = svc().client().hostReachable();
  in.outbox = static_cast<int>(svc().client().outbox().size());
  in.hostDevice = pane::hostDeviceOf(in.settings, env_.devices());
  // Needs in.hostDevice, so it comes after the device lookup.
  in.hostLabel = pane::remoteHostLabel(in.settings, in.hostDevice);
  in.nowMs = section_.nowMs();
  const pane::HostBanner b = pane::hostBanner(in);
  // Indexed by b.kind, so the order has to match the kind values of pane::HostBanner; the view
  // receives the string, and kind 0 gives an empty one.
  static const char* const kinds[] = {"", "notice", "hostDown", "aiHost"};
  return {{QStringLiteral("kind"), QString::fromLatin1(kinds[b.kind])},
          {QStringLiteral("icon"), b.icon},
          {QStringLiteral("title"), b.title},
          {QStringLiteral("body"), b.body},
          {QStringLiteral("hint"), b.hint},
          {QStringLiteral("queued"), b.queued}};
}

QVariantList ChatPaneController::approvalRows() const {
  QVariantList out;
  for (const auto& a : pane::approvalsOf(current())) {
    out << QVariantMap{{QStringLiteral("approvalId"), a.id},
                       {QStringLiteral("title"), a.title},
                       {QStringLiteral("detail"), a.detail}};
  }
  return out;
}

QString ChatPaneController::setupHint() const {
  // The hint belongs to an open conversation: with none chosen the text is empty even if the hooks
  // hold one.
  if (!current()) return QString();
  const auto* ai = svc().ai();
  return ai && ai->setupHint() ? *ai->setupHint() : QString();
}

QString ChatPaneController::lowMemory() const {
  if (!current() || !section_.lowMemoryNotice) return QString();
  return section_.lowMemoryNotice().value_or(QString());
}

QVariantMap ChatPaneController::typingModel() const {
  const auto* t = current();
  const auto& choices = modelEngineOf(svc()).modelChoices();
  // The picker needs an open thread that is not a guest room and an engine with models to choose
  // from. Otherwise the map holds only picker and text, and the glyph keys are absent.
  const bool picker = t && !svc().store().isGuestRoom(t->id) && !choices.isEmpty();
  QVariantMap out{{QStringLiteral("picker"), picker}};
  if (!picker) {
    out.insert(QStringLiteral("text"), pane::typingModelText(t).value_or(QString()));
    return out;
  }
  const auto icon = pane::typingModelIcon(t, choices);
  out.insert(QStringLiteral("glyph"), icon.glyph);
  out.insert(QStringLiteral("tooltip"), icon.tooltip);
  out.insert(QStringLiteral("glyphSize"), icon.glyphSize);
  out.insert(QStringLiteral("ink"), inkColor(icon.ink));
  return out;
}

QVariantMap ChatPaneController::transferCard(const QVariantMap& t) const {
  pane::TransferIn in;
  in.name = t.value(QStringLiteral("name")).toString();
  in.upload = t.value(QStringLiteral("upload")).toBool();
  // A missing index or count reads as 1 and a missing state as running; other missing fields
  // become empty, zero or false. A map with just a name and a total of 200 is thus item 1 of 1,
  // running, with 0 done and not an upload.
  in.index = t.value(QStringLiteral("index"), 1).toInt();
  in.count = t.value(QStringLiteral("count"), 1).toInt();
  in.total = t.value(QStringLiteral("total")).toLongLong();
  in.done = t.value(QStringLiteral("done")).toLongLong();
  in.state = t.value(QStringLiteral("state"), QStringLiteral("running")).toString();
  in.error = t.value(QStringLiteral("error")).toString();
  in.rate = t.value(QStringLiteral("rate")).toDouble();
  const pane::TransferView v = pane::transferView(in);
  return {{QStringLiteral("title"), v.title},       {QStringLiteral("status"), v.status},
          {QStringLiteral("icon"), v.icon},         {QStringLiteral("ink"), inkColor(v.ink)},
          {QStringLiteral("fraction"), v.fraction}, {QStringLiteral("failed"), v.failed}};
}

void ChatPaneController::cancelTransfer(const QString& id) {
  if (env_.cancelTransfer) env_.cancelTransfer(id);
}

void ChatPaneController::openRuleLogInWindow() {
  qml::coreParts(this).ruleAudit->showRuleAuditDialog(&section_.service());
}

void ChatPaneController::retryTransfer(const QString& id) {
  if (env_.retryTransfer) env_.retryTransfer(id);
}

// ---- actions ----

void ChatPaneController::stopLive() {
  // The id is taken now: a turn that ended in the meantime leaves nothing to stop.
  if (const auto id = pane::liveChatId(current(), busy())) svc().stop(*id);
}

void ChatPaneController::retryGuestRoom() {
  const auto* t = current();
  // Read from the thread open at this moment; without one, or without the function, nothing is
  // started.
  if (!t || !env_.retryGuestRoomNow) return;
  svc().detach(env_.retryGuestRoomNow(t->id), QStringLiteral("ChatSection.retryGuestRoomNow"));
}

void ChatPaneController::resolveApproval(const QString& id, bool ok) {
  svc().detach(resolveApprovalAsync(id, ok), QStringLiteral("ChatService.resolveApproval"));
}

// The answer goes to whoever runs the AI: the local hooks when no remote host is configured,
// otherwise the host as a POST with id and ok. The id is taken by value because the coroutine can
// outlive the caller's string.
QCoro::Task<void> ChatPaneController::resolveApprovalAsync(QString id, bool ok) {
  // Held in a local so that the code after the await uses the service without going through this
  // controller, which may be gone by then.
  chat::ChatService& s = svc();
  if (!pane::remoteHostConfigured(s.store().settings())) {
    if (s.ai()) s.ai()->resolveApprovalLocal(id, ok);
    co_return;
  }
  chat::json body = chat::json::object();
  body[std::string("id")] = id.toStdString();
  body[std::string("ok")] = ok;
  try {
    co_await s.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/approve"), std::move(body));
  } catch (const std::exception& e) {
    // The failure ends in the log, so the task finishes normally and its caller is not told.
    s.log(QStringLiteral("rule gate: 원격 승인 전달 실패 — ") + QString::fromUtf8(e.what()));
  }
}

void ChatPaneController::openSetupHelp() {
  const QString url = pane::setupHelpUrl(env_.siteBase ? env_.siteBase() : QString());
  const bool opened = env_.openUrl && env_.openUrl(QUrl(url));
  // Reached when no opener is set or the system refuses. The message carries the link itself, so
  // the user can still open it by hand.
  if (!opened && mounted_) {
    emit snack(t5("브라우저를 열 수 없습니다:", "Could not open a browser:", "无法打开浏览器:", "無法開啟瀏覽器:",
                  "ブラウザを開けませんでした:") +
                   QLatin1Char(' ') + url,
               true, 4000);
  }
}

void ChatPaneController::clearSetupHint() {
  if (auto* ai = svc().ai()) ai->clearSetupHint();
}

void ChatPaneController::regenerate() {
  if (auto* ai = svc().ai()) svc().detach(ai->regenerate(), QStringLiteral("ChatService.regenerate"));
  // Sent even without AI hooks, and without waiting for the regeneration to finish.
  emit scrollToBottomRequested();
}

void ChatPaneController::reclassAsTask() {
  const auto* t = current();
  if (!t || !svc().ai()) return;
  svc().detach(svc().ai()->reclassAsTask(t->id), QStringLiteral("ChatService.reclassAsTask"));
}

void ChatPaneController::appChanged() {
  // The three tasks are detached, so refresh() below does not wait for one that suspends and shows
  // the state of this moment. Later changes arrive through the connected signals.
  svc().detach(svc().host().ensureServerForOverlay(section_.overlayIp()),
               QStringLiteral("ChatService.ensureServerForOverlay"));
  svc().detach(reconcile(), QStringLiteral("ChatService.reconcileHostAvailability"));
  svc().detach(svc().hostChoice().syncAccountHost(), QStringLiteral("ChatService.syncAccountHost"));
  if (mounted_) refresh();
}

void ChatPaneController::refresh() {
  // The two arrays run in parallel: the value at a position is announced by the notifier at the
  // same position, so a new entry has to go into both. The five mode bar values share one list
  // because they share one signal.
  const QVariant now[] = {
      texts(),      QVariantList{hasThread(), roleIcon(), roleText(), liveShown(), rulePassAll()},
      hostBanner(), setupHint(),
      lowMemory(),  typingModel(),
      busy(),
  };
  static constexpr void (ChatPaneController::*notifiers[])() = {
      &ChatPaneController::textsChanged,      &ChatPaneController::modeBarChanged,
      &ChatPaneController::hostBannerChanged, &ChatPaneController::setupHintChanged,
      &ChatPaneController::lowMemoryChanged,  &ChatPaneController::typingModelChanged,
      &ChatPaneController::busyChanged,
  };
  lastShown_.announce(*this, now, notifiers);
  approvals_.set(approvalRows());
}

QCoro::Task<void> ChatPaneController::reconcile() {
  if (!env_.reconcileHostAvailability) co_return;
  // The controller can be destroyed while the check is awaited, so the pointer is tested first
  // afterwards, before mounted_ or env_ is touched.
  QPointer<ChatPaneController> self(this);
  const bool revoked = co_await env_.reconcileHostAvailability();
  if (!self || !revoked || !mounted_) co_return;
  // Taken only once the pane is known to be mounted, because taking it also clears it. If another
  // reader has already taken it, neither the message nor the configuration request follows.
  const auto notice = env_.takeHostRevokedNotice ? env_.takeHostRevokedNotice() : std::nullopt;
  if (!notice) co_return;
  emit snack(*notice, false, 5000);
  emit configRequested();
}

}  // namespace torvane::app::ui
