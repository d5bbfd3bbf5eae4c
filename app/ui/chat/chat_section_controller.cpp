/*
 * Drives one chat section between the shared store and its view. Store signals lead to onChanged,
 * which settles the draft, rebuilds the rows and then, a frame later, decides how the list
 * scrolls. The view pushes its state in through composerInput and listChanged, and the section
 * answers with request signals instead of touching the field or the list itself. Sections share
 * drafts through the store, where one draft owner at a time writes and the others mirror. The
 * environments have to be given before componentComplete, and work that needs a finished layout is
 * queued with afterFrame.
 */
#include "app/ui/chat/chat_section_controller.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QBuffer>
#include <QInputMethod>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QQmlEngine>
#include <QCoroTask>
#include <algorithm>
#include <cmath>

#include "app/chat/chat_ai_hooks.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/mentions.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_screen_envs.h"

namespace torvane::app::ui {

namespace {

using i18n::t5;

// Condenses what a bubble shows into one number, which sync compares to find rows whose place
// stayed but whose content changed. A displayed field left out here would not refresh its row on
// its own. Of the actions, only the count enters.
size_t signatureOf(const chat::ChatMessage& m) {
  return qHashMulti(0, m.text, m.ts, static_cast<int>(m.role), m.attachments, m.highlights, m.pending, m.partial,
                    static_cast<int>(m.actions.size()), m.kind.value_or(QString()), m.model.value_or(QString()));
}

}  // namespace

// ---- the environment -------------------------------------------------------------------------

ChatSectionEnv ChatSectionEnv::appDefaults() {
  // Sets just the clipboard, the paste folder and the clock; the other functions of the
  // environment stay as constructed and are for the caller to fill.
  ChatSectionEnv e;
  e.clipboard = []() -> const QMimeData* {
    auto* c = QGuiApplication::clipboard();
    return c ? c->mimeData() : nullptr;
  };
  // The owner-only permissions are applied on each call, so a folder that already existed gets
  // them too. If there is no support folder, or a step fails, the result is empty and pasteNonText
  // drops the image.
  e.pasteDir = []() -> std::optional<QString> {
    const auto base = supportDir();
    if (!base) return std::nullopt;
    const QString dir = *base + QStringLiteral("/chat_paste");
    if (!QDir().mkpath(dir)) return std::nullopt;
    if (!QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return std::nullopt;
    return dir;
  };
  e.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return e;
}

// As a client of a host that has named its engine, the host's engine decides; with an empty host
// id, or when this is no client, the engine comes from the local settings.
const AiEngineSpec& modelEngineOf(const chat::ChatService& svc) {
  const QString host = svc.client().hostEngineId();
  if (svc.store().isClient() && !host.isEmpty()) return AiEngineSpec::byId(host);
  return AiEngineSpec::byId(svc.store().settings().aiEngine);
}

int ChatSectionController::transferCount(const QString& threadId) const {
  return env_.transfers ? static_cast<int>(env_.transfers(threadId).size()) : 0;
}

// ---- the rows --------------------------------------------------------------------------------

int ChatMessageRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> ChatMessageRows::roleNames() const {
  return {{KindRole, "rowKind"},
          {KindNameRole, "kind"},
          {MessageRole, "message"},
          {MessageIndexRole, "messageIndex"},
          {HitRole, "hit"},
          {CurrentHitRole, "currentHit"},
          {TermsRole, "findTerms"},
          {ThreadIdRole, "threadId"},
          {DateChipRole, "dateChip"},
          {RegenerateRole, "regenerate"},
          {ModelControlRole, "modelControl"},
          {JudgeControlRole, "judgeControl"},
          {TransferRole, "transfer"}};
}

// Rows hold only a kind, an index, a signature and flags; message content is read from the store
// at the time of the call. The store can already hold fewer messages than the last sync saw, hence
// the bounds checks before each message access.
QVariant ChatMessageRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  const chat::ChatThread* thread_ = role == MessageRole ? thread() : nullptr;
  switch (role) {
    case KindRole: return r.kind;
    case KindNameRole:
      return r.kind == MessageRow    ? QStringLiteral("message")
             : r.kind == TransferRow ? QStringLiteral("transfer")
                                     : QStringLiteral("typing");
    case MessageRole:
      if (r.kind == MessageRow && thread_ && r.index < static_cast<int>(thread_->messages.size()))
        return QVariant::fromValue(thread_->messages[static_cast<size_t>(r.index)]);
      return QVariant::fromValue(chat::ChatMessage());
    case MessageIndexRole: return r.kind == MessageRow ? r.index : -1;
    // The binary search needs hits_ in ascending order, so setHits must be given a sorted list.
    case HitRole: return r.kind == MessageRow && std::binary_search(hits_.begin(), hits_.end(), r.index);
    case CurrentHitRole: return r.kind == MessageRow && r.index == currentHit_;
    case TermsRole:
      return r.kind == MessageRow && std::binary_search(hits_.begin(), hits_.end(), r.index) ? terms_ : QStringList();
    case ThreadIdRole: return threadId_;
    case DateChipRole: {
      const chat::ChatThread* t = r.kind == MessageRow && (r.flags & 8) ? thread() : nullptr;
      if (!t || r.index >= static_cast<int>(t->messages.size())) return QString();
      return pane::dateChipLabel(t->messages[static_cast<size_t>(r.index)].ts,
                                 nowMs_ ? QDateTime::fromMSecsSinceEpoch(nowMs_()) : QDateTime::currentDateTime());
    }
    case RegenerateRole: return r.kind == MessageRow && (r.flags & 1);
    case ModelControlRole: return r.kind == MessageRow && (r.flags & 2);
    case JudgeControlRole: return r.kind == MessageRow && (r.flags & 4);
    case TransferRole:
      return r.kind == TransferRow && r.index < transfers_.size() ? transfers_[r.index] : QVariant(QVariantMap());
    default: return {};
  }
}

// Looks the thread up by id each time instead of keeping a pointer, which could dangle once the
// store drops or moves the thread.
const chat::ChatThread* ChatMessageRows::thread() const {
  return threadId_.isEmpty() || !store_ ? nullptr : store_->find(threadId_);
}

// Builds the wanted rows first, then changes the model as little as it can, so that the view keeps
// bubbles that did not change. Another thread, or none, resets the whole model. Otherwise both
// lists are compared from their last row, the oldest, towards row 0, and the unmatched front is
// removed and inserted anew.
void ChatMessageRows::sync(const chat::ChatThread* thread, const QVariantList& transferList, bool typing,
                           const RowContext& ctx) {
  const QString id = thread ? thread->id : QString();
  const bool reset = id != threadId_ || id.isEmpty();
  threadId_ = id;
  const int transfers = thread ? static_cast<int>(transferList.size()) : 0;
  std::vector<Row> next;
  if (thread) {
    const int n = static_cast<int>(thread->messages.size());
    next.reserve(static_cast<size_t>(n + transfers + 1));
    const std::vector<bool> dateChips = pane::dateChipsDue(thread->messages);
    for (int a = 0; a < pane::paneItemCount(transfers, n, typing); ++a) {
      const pane::PaneItem item = pane::paneItemAt(a, transfers, n, typing);
      if (item.kind == pane::PaneItem::transfer) {
        const QVariantMap t = transferList[item.index].toMap();
        next.push_back({TransferRow, item.index,
                        qHashMulti(0, t.value(QStringLiteral("id")).toString(),
                                   t.value(QStringLiteral("done")).toLongLong(),
                                   t.value(QStringLiteral("state")).toString()),
                        0});
        continue;
      }
      if (item.kind == pane::PaneItem::typing) {
        next.push_back({TypingRow, 0, 0, 0});
        continue;
      }
      const auto& m = thread->messages[static_cast<size_t>(item.index)];
      // The flag bits are 8 for the date chip, 1 for regenerate, 2 for the model control and 4 for
      // the judge control; data() tests the same values. A message with a date chip and the
      // regenerate button thus carries 9.
      int flags = dateChips[static_cast<size_t>(item.index)] ? 8 : 0;
      // Regenerate is considered for the last message alone, so when a new one arrives the former
      // last row loses bit 1 and is announced through its changed flags.
      if (item.index == n - 1 && pane::regenerateShown(*thread, ctx.busy)) flags |= 1;
      const pane::ControlIn in{thread, ctx.guestRoom, ctx.busy, ctx.choices};
      if (ctx.modelPicker && pane::modelControlAllowed(m, in)) flags |= 2;
      if (pane::judgeControlAllowed(m, in)) flags |= 4;
      next.push_back({MessageRow, item.index, signatureOf(m), flags});
    }
  }
  // Stored before the model signals go out, because a view may call data() during them and that
  // reads transfers_ by the new indexes.
  transfers_ = thread ? transferList : QVariantList();
  if (reset) {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    return;
  }
  // The oldest rows stay where they are; what differs at the newest end is replaced.
  int i = static_cast<int>(rows_.size()) - 1, j = static_cast<int>(next.size()) - 1;
  std::vector<int> changed;
  // With three old rows that all find their match in four new ones, i ends at -1 and j at 0:
  // nothing is removed and one row is inserted at 0. If row 0 alone differs in lists of equal
  // length, both end at 0 and that row is replaced.
  while (i >= 0 && j >= 0 && rows_[static_cast<size_t>(i)] == next[static_cast<size_t>(j)]) {
    const Row& was = rows_[static_cast<size_t>(i)];
    const Row& now = next[static_cast<size_t>(j)];
    if (was.sig != now.sig || was.flags != now.flags) changed.push_back(j);
    --i;
    --j;
  }
  if (i >= 0) {
    beginRemoveRows({}, 0, i);
    rows_.erase(rows_.begin(), rows_.begin() + i + 1);
    endRemoveRows();
  }
  if (j >= 0) {
    beginInsertRows({}, 0, j);
    rows_.insert(rows_.begin(), next.begin(), next.begin() + j + 1);
    endInsertRows();
  }
  // The collected positions refer to the new list, so they are valid only after the removal and
  // insertion above. Inserted rows already carry their new signature and flags.
  for (int row : changed) {
    rows_[static_cast<size_t>(row)].sig = next[static_cast<size_t>(row)].sig;
    rows_[static_cast<size_t>(row)].flags = next[static_cast<size_t>(row)].flags;
    emit dataChanged(index(row), index(row),
                     {MessageRole, DateChipRole, RegenerateRole, ModelControlRole, JudgeControlRole, TransferRole});
  }
}

// Announces only the find roles, across all rows, since a step to another hit changes both the row
// left and the row reached. Equal input ends early, which keeps the call in each rebuild cheap.
void ChatMessageRows::setHits(const std::vector<int>& hits, int currentHit, const QStringList& terms) {
  if (hits == hits_ && currentHit == currentHit_ && terms == terms_) return;
  hits_ = hits;
  currentHit_ = currentHit;
  terms_ = terms;
  if (!rows_.empty())
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {HitRole, CurrentHitRole, TermsRole});
}

// The result holds only until the next sync, because rows inserted at the front shift the ones
// behind them. It is -1 when the message has no row.
int ChatMessageRows::rowOfMessage(int messageIndex) const {
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].kind == MessageRow && rows_[r].index == messageIndex) return static_cast<int>(r);
  }
  return -1;
}

// ---- the section -----------------------------------------------------------------------------

ChatSectionController::ChatSectionController(QObject* parent) : QObject(parent), rows_(this) {
  // findTextChanged restarts this timer on each edit, so the search runs once, 300 ms after the
  // last one, and not per keystroke.
  findDebounce_.setSingleShot(true);
  findDebounce_.setInterval(300);
  connect(&findDebounce_, &QTimer::timeout, this, &ChatSectionController::runFind);
  voice_ = new ChatSectionVoice(*this);
  // The chip lists are refilled through this signal alone once the environments are set. Code that
  // changes attachments_ has to emit composerChanged, or the chips keep the old files.
  connect(this, &ChatSectionController::composerChanged, this, &ChatSectionController::fillChips);
}

ChatSectionController::ChatSectionController(ChatScreenEnvs& envs, QObject* parent) : ChatSectionController(parent) {
  useEnvs(envs);
}

// QML calls classBegin before it assigns properties and componentComplete after, so the
// environments are in place by the time a binding reads the section.
void ChatSectionController::classBegin() { useEnvs(chatScreensOf(this)); }

// Has to run before anything that uses svc(), since the service comes from the environment copied
// here.
void ChatSectionController::useEnvs(ChatScreenEnvs& envs) {
  env_ = envs.section;
  textEnv_ = &envs.text();
  // The fallback holds the service getter and not the section, and asks for the AI hooks on each
  // call, so hooks that are absent simply mean no query is pending.
  if (!env_.aiQueryPendingIn)
    env_.aiQueryPendingIn = [service = env_.service](const QString& roomId) {
      const chat::ChatAiHooks* ai = service().ai();
      return ai && ai->aiQueryPendingIn(roomId);
    };
  rows_.setStore(env_.service().store());
  rows_.setClock(env_.nowMs);
  voice_->useEnv(envs.voice);
  fillChips();
}

ChatSectionController::~ChatSectionController() {
  delete voice_;  // it reads the section while it goes
  voice_ = nullptr;
  mounted_ = false;
  if (!env_.service) return;  // never given its environments
  // Unlinked before the draft is handed back, so that store signals from here on do not run
  // onChanged in a section that is going away.
  for (const auto& c : storeLinks_) disconnect(c);
  auto& store = svc().store();
  // Only the owner writes its draft back; another section's copy may be older than what the owner
  // has stored. text() is the section's own copy, so this works even if the input field is already
  // gone.
  if (store.draftOwner() == this) {
    if (draftThreadId_) {
      const QString t = text();
      if (t.isEmpty() && attachments_.isEmpty())
        store.composerDrafts().erase(*draftThreadId_);
      else
        store.composerDrafts()[*draftThreadId_] = {attachments_, t};
    }
    store.setDraftOwner(nullptr);
  }
  if (env_.startStore) svc().client().stopMirror();
}

chat::ChatService& ChatSectionController::svc() const { return env_.service(); }

const chat::ChatThread* ChatSectionController::current() const { return svc().store().current(); }

// mounted_ comes first because onChanged, which init may run at once, returns without it. The
// store links are kept so that the destructor can cut them early.
void ChatSectionController::componentComplete() {
  mounted_ = true;
  auto& store = svc().store();
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged, &chat::ChatStore::busyChanged,
                   &chat::ChatStore::composerQuotesChanged, &chat::ChatStore::settingsChanged}) {
    storeLinks_.push_back(connect(&store, sig, this, &ChatSectionController::onChanged));
  }
  // The font file is read when the first section shows.
  if (const qml::CoreParts* core = qml::coreParts(qmlEngine(this)); core && core->chatFont) core->chatFont->load();
  // The bubbles' action logs label and colour models by the engine the thread chooses from.
  const auto service = env_.service;
  // These two settings are static and outlast the section, so the function captures the service
  // getter and not this.
  BubbleController::setEngineKind([service] { return modelEngineOf(service()).kind; });
  BubbleController::setModelLabeler([](const QString& id) { return modelLabelAny(id); });
  init();
  voice_->start();
}

void ChatSectionController::init() {
  if (!env_.startStore) {
    // Noted before onChanged, which would otherwise take the first thread for a switch. The jump
    // to the newest end is then requested explicitly, as it is in the task below.
    lastThreadId_ = svc().store().currentId();
    onChanged();
    jumpToBottomSoon();
    return;
  }
  QPointer<ChatSectionController> self(this);
  chat::ChatService* s = &svc();
  const auto account = env_.accountId();
  const QString overlay = env_.overlayIp();
  // The coroutine takes what it needs as parameters because those are copied into its frame;
  // captures would live in the lambda object, which is gone when init returns. The section is held
  // weakly and checked again after waits, since it can be closed while the store loads.
  auto task = [](QPointer<ChatSectionController> section, chat::ChatService* service, std::optional<int64_t> id,
                 QString address) -> QCoro::Task<void> {
    co_await service->bindAccount(id);
    co_await service->hostChoice().syncAccountHost();
    co_await service->ensureLoaded();
    if (!section) co_return;
    section->lastThreadId_ = service->store().currentId();
    section->onChanged();
    section->jumpToBottomSoon();
    co_await service->host().ensureServerForOverlay(address);
    if (!section) co_return;
    service->client().startMirror();
  };
  s->detach(task(self, s, account, overlay), QStringLiteral("ChatSection._init"));
}

QVariantMap ChatSectionController::texts() const {
  return {
      {QStringLiteral("startTitle"),
       t5("새 대화를 시작하세요", "Start a new conversation", "开始新对话", "開始新對話", "新しい会話を始めましょう")},
      {QStringLiteral("newChat"), t5("새 대화", "New chat", "新对话", "新對話", "新しいチャット")},
      {QStringLiteral("newMessage"), t5("새 메시지", "New message", "新消息", "新訊息", "新しいメッセージ")},
      {QStringLiteral("hint"), t5("메시지 입력…", "Type a message…", "输入消息…", "輸入訊息…", "メッセージを入力…")},
      {QStringLiteral("send"), t5("보내기", "Send", "发送", "傳送", "送信")},
      {QStringLiteral("attach"), t5("첨부", "Attach", "附件", "附件", "添付")},
      {QStringLiteral("voice"), t5("음성 입력", "Voice input", "语音输入", "語音輸入", "音声入力")},
      {QStringLiteral("keyboard"), t5("키보드 입력", "Keyboard", "键盘输入", "鍵盤輸入", "キーボード入力")},
      {QStringLiteral("people"), t5("사람", "People", "成员", "成員", "人")},
      {QStringLiteral("everyAi"),
       t5("이 방의 AI 모두", "every AI in this room", "本房间所有 AI", "本房間所有 AI", "この部屋のAI全員")},
      {QStringLiteral("notYet"), t5("1차 제외", "not yet", "暂未支持", "暫未支援", "未対応")},
      {QStringLiteral("find"),
       t5("이 대화에서 찾기", "Find in this chat", "在此对话中查找", "在此對話中尋找", "このチャット内を検索")},
      {QStringLiteral("empty"),
       t5("이 컴퓨터의 AI와 대화하세요", "Chat with this computer's AI", "与这台电脑的 AI 对话", "與這台電腦的 AI 對話",
          "このコンピューターの AI とチャット")},
  };
}

// ---- reading the composer ----------------------------------------------------------------------

QString ChatSectionController::text() const { return text_; }
// These getters return what the view last pushed through composerInput; nothing is read from the
// field itself. A change requested by signal therefore shows up here only once the view has
// reported it.
int ChatSectionController::cursor() const { return cursor_; }
std::pair<int, int> ChatSectionController::selection() const { return {selStart_, selEnd_}; }
bool ChatSectionController::preediting() const { return preediting_; }
bool ChatSectionController::editorFocused() const { return focused_; }
// A preedit in a field without focus does not count as composing, so it does not hold back row
// rebuilds.
bool ChatSectionController::composing() const { return editorFocused() && preediting(); }

// The whole state is stored before onInputText runs, because the caret, draft and mention code
// reads text and selection together and would go wrong on a mix of old and new.
void ChatSectionController::composerInput(const QString& text, int cursorPosition, int selectionStart, int selectionEnd,
                                          bool preediting) {
  text_ = text;
  cursor_ = cursorPosition;
  selStart_ = selectionStart;
  selEnd_ = selectionEnd;
  preediting_ = preediting;
  onInputText();
}

// Gaining focus does not claim the draft by itself; that happens at the next edit, or at the next
// store change in mirrorDraftIfNotOwner.
void ChatSectionController::composerFocused(bool focused) { focused_ = focused; }

// ---- state for the view -------------------------------------------------------------------------

bool ChatSectionController::hasThread() const { return current() != nullptr; }
QString ChatSectionController::threadId() const { return svc().store().currentId().value_or(QString()); }
bool ChatSectionController::isRoom() const {
  const auto* t = current();
  return t && t->isRoom;
}
bool ChatSectionController::busy() const { return svc().busy(); }
bool ChatSectionController::showList() const {
  const auto* t = current();
  return t && !pane::emptyStateShown(t, busy(), transferCount(t->id));
}
// Asks with an empty text and the waiting quotes, so it tells how a message would be treated
// before anything is typed. send() asks again with the real text, which can change the answer.
bool ChatSectionController::aiEffectiveOn(const chat::ChatThread& t) const {
  return svc().client().wantsAiAnswer(t, QString(), svc().store().composerQuotes(t.id));
}
bool ChatSectionController::aiOn() const {
  const auto* t = current();
  return t && t->isRoom && aiEffectiveOn(*t);
}
QString ChatSectionController::lowMemoryNotice() const { return env_.lowMemoryNotice().value_or(QString()); }

// Quotes come from the store by current thread, files from this section's own list. The guard
// matters because composerChanged can fire before the environments are given.
void ChatSectionController::fillChips() {
  if (!env_.service) return;  // not given its environments yet
  QVariantList quotes;
  for (const chat::ChatQuote& q : svc().store().composerQuotes(svc().store().currentId()))
    quotes << QVariantMap{{QStringLiteral("label"), composer::quoteLabel(q)}, {QStringLiteral("ai"), q.fromAi}};
  quoteChips_.set(quotes);
  QVariantList files;
  for (const QString& p : attachments_) {
    const QString label = composer::attachmentLabel(p);
    files << QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("image"), composer::looksLikeImage(label)}};
  }
  attachmentChips_.set(files);
}

// Covers the same three sources that send() checks: text beyond whitespace, attachments and
// quotes. The button thus offers sending only when there is something to send.
bool ChatSectionController::sendMode() const {
  return hasText_ || !attachments_.isEmpty() || !svc().store().composerQuotes(svc().store().currentId()).empty();
}

bool ChatSectionController::draftOwner() const { return svc().store().draftOwner() == this; }

QVariantList ChatSectionController::mentionItems() const {
  QVariantList out;
  int position = 0;
  for (const auto& m : mentionItems_) {
    out << QVariantMap{{QStringLiteral("position"), position++},
                       {QStringLiteral("bot"), m.bot},
                       {QStringLiteral("label"), m.label},
                       {QStringLiteral("key"), m.key},
                       {QStringLiteral("tag"), m.tag},
                       {QStringLiteral("initial"), m.label.isEmpty() ? QStringLiteral("?") : m.label.left(1).toUpper()},
                       {QStringLiteral("tagText"), m.tag.isEmpty()                ? QString()
                                                   : m.tag == QLatin1String("me") ? t5("나", "me", "我", "我", "自分")
                                                   : m.tag == QLatin1String("mine")
                                                       ? t5("내 AI", "my AI", "我的 AI", "我的 AI", "自分のAI")
                                                       : t5("내 AI가 대신 질의", "my AI relays", "由我的 AI 代问",
                                                            "由我的 AI 代問", "自分のAIが代理質問")}};
  }
  return out;
}

QVariantList ChatSectionController::findHitList() const {
  QVariantList out;
  for (int h : findHits_) out << h;
  return out;
}

// While find has hits, the list is asked to build bubbles far outside the view, so that a hit is
// more likely to have a measurable bubble to scroll to. A low-memory notice keeps the small buffer
// even then.
int ChatSectionController::cacheBuffer() const {
  return findOpen_ && !findHits_.empty() && !env_.lowMemoryNotice() ? 200000 : 320;
}

// ---- sending ---------------------------------------------------------------------------------------

void ChatSectionController::send() {
  const QString t = text();
  const auto id = svc().store().currentId();
  const std::vector<chat::ChatQuote> quotes = svc().store().composerQuotes(id);
  // Text of whitespace alone counts as nothing, so "  " without files or quotes leaves the
  // composer as it is.
  if (t.trimmed().isEmpty() && attachments_.isEmpty() && quotes.empty()) return;
  if (id) {
    const chat::ChatThread* th = current();
    const bool pending = th && th->isRoom && env_.aiQueryPendingIn(th->id);
    // Stop exactly when the store would have the AI answer: it drops such a message while busy.
    if (th && (svc().isThreadBusy(*id) || pending) && (!th->isRoom || svc().client().wantsAiAnswer(*th, t, quotes)))
      svc().stop(*id);
  }
  // Text, paths and quotes are copied before the composer is emptied below; the send at the end
  // works from these copies.
  const QStringList paths = attachments_;
  voice_->endDictation();
  emit composerTextRequested(QString(), 0);
  attachments_.clear();
  emit composerChanged();
  // Ownership is taken before the stored draft is erased. Other sections mirror that draft on
  // store changes, so both it and the quotes must be cleared for the sent message not to reappear
  // in their fields.
  claimDraft();
  if (id) {
    svc().store().composerDrafts().erase(*id);
    svc().store().clearComposerQuotes(*id);
  }
  svc().detach(svc().client().send(t, paths, quotes), QStringLiteral("ChatSection._send"));
  scrollToBottom();
}

void ChatSectionController::newThread() {
  svc().detach(svc().store().newThread(), QStringLiteral("ChatSection.newThread"));
}

// ---- drafts --------------------------------------------------------------------------------------

void ChatSectionController::claimDraft() {
  // Ownership changes at once, but the draft is written by a queued call. Callers can therefore
  // claim first and edit attachments_ afterwards, and several edits in one pass of the event loop
  // cause a single write.
  auto& store = svc().store();
  const bool was = store.draftOwner() == this;
  store.setDraftOwner(this);
  if (!persistScheduled_) {
    persistScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          persistScheduled_ = false;
          persistDraft();
        },
        Qt::QueuedConnection);
  }
  if (!was) emit composerChanged();
}

void ChatSectionController::persistDraft() {
  auto& store = svc().store();
  // Checked again here because the section may have lost ownership, or its thread, between the
  // queued call and now.
  if (!mounted_ || store.draftOwner() != this || !draftThreadId_) return;
  const QString t = text();
  if (t.isEmpty() && attachments_.isEmpty())
    store.composerDrafts().erase(*draftThreadId_);
  else
    store.composerDrafts()[*draftThreadId_] = {attachments_, t};
}

// Swaps the composer's content when the current thread changes. What is in the field still belongs
// to draftThreadId_, so it is saved under that id and not the new one, and only if this section
// owns the draft.
void ChatSectionController::syncDraftToThread() {
  auto& store = svc().store();
  const auto cur = store.currentId();
  if (cur == draftThreadId_) return;
  if (draftThreadId_ && store.draftOwner() == this) {
    const QString t = text();
    if (t.isEmpty() && attachments_.isEmpty())
      store.composerDrafts().erase(*draftThreadId_);
    else
      store.composerDrafts()[*draftThreadId_] = {attachments_, t};
  }
  chat::ComposerDraft draft;
  if (cur) {
    const auto it = store.composerDrafts().find(*cur);
    if (it != store.composerDrafts().end()) draft = it->second;
  }
  // An unfinished composition belongs to the thread being left. It is dropped first, and the write
  // is forced because preediting_ may stay set until the view reports again.
  if (preediting()) QGuiApplication::inputMethod()->reset();
  writeComposer(draft.text, true);
  setAttachments(draft.paths);
  draftThreadId_ = cur;
}

// Keeps an unfocused section's composer equal to the stored draft. A focused one claims the draft
// with its own text instead, so the user's typing is not overwritten by another section.
void ChatSectionController::mirrorDraftIfNotOwner() {
  auto& store = svc().store();
  if (store.draftOwner() == this) return;
  if (editorFocused()) {
    claimDraft();
    return;
  }
  if (preediting() || !draftThreadId_) return;
  chat::ComposerDraft draft;
  const auto it = store.composerDrafts().find(*draftThreadId_);
  if (it != store.composerDrafts().end()) draft = it->second;
  writeComposer(draft.text);
  if (attachments_ != draft.paths) setAttachments(draft.paths);
}

// Returns true only if a new text was requested. Without force, a running composition is left
// alone, since replacing the text under the input method would break it.
bool ChatSectionController::writeComposer(const QString& value, bool force) {
  if (!force && preediting()) return false;
  if (text() == value) return false;
  // Tells onInputText, which runs when the view reports the new text during this emit, that the
  // change is not the user's. Without the flag, mirroring a draft would claim it.
  writingComposer_ = true;
  emit composerTextRequested(value, static_cast<int>(value.size()));
  writingComposer_ = false;
  return true;
}

// Unlike attach and removeAttachment this does not claim the draft, as it serves to load one that
// is already stored.
void ChatSectionController::setAttachments(QStringList paths) {
  if (attachments_ == paths) return;
  attachments_ = std::move(paths);
  emit composerChanged();
}

void ChatSectionController::attach(const QStringList& items) {
  QStringList paths;
  for (const QString& p : items) {
    const QUrl u(p);
    // File URLs, as a drop may deliver them, become local paths; other strings are kept as they
    // came.
    paths << (u.isLocalFile() ? u.toLocalFile() : p);
  }
  if (paths.isEmpty()) return;
  claimDraft();
  attachments_ += paths;
  emit composerChanged();
}

void ChatSectionController::removeAttachment(int index) {
  if (index < 0 || index >= attachments_.size()) return;
  claimDraft();
  attachments_.removeAt(index);
  emit composerChanged();
}

void ChatSectionController::removeQuote(int index) {
  // Quotes live in the store per thread and not in the draft, so no claim is needed.
  if (const auto id = svc().store().currentId()) svc().store().removeComposerQuote(*id, index);
}

// ---- the text listener and the caret repair ----------------------------------------------------------

void ChatSectionController::onInputText() {
  // The view reports the caret moved by repairTailCaret back through composerInput; that report is
  // skipped so that it neither claims the draft nor starts another repair.
  if (repairingCaret_) return;
  const QString t = text();
  if (preediting()) {
    caret_.composing(t, cursor());
  } else {
    const auto [s, e] = selection();
    if (caret_.settle(t, s, e)) repairTailCaret(t);
  }
  if (!writingComposer_) claimDraft();
  // Rebuilds put off during a composition are caught up here, on the first report without a
  // preedit.
  if (rebuildDeferred_ && !preediting()) {
    rebuildDeferred_ = false;
    if (mounted_) rebuild();
  }
  const bool has = !t.trimmed().isEmpty();
  if (has != hasText_) {
    hasText_ = has;
    // While composing, the notice is left to the deferred rebuild, which emits composerChanged
    // itself.
    if (composing())
      rebuildDeferred_ = true;
    else
      emit composerChanged();
  }
  refreshMentionPicker();
}

// Waits a frame and then moves the caret to the end, provided the text is still the same and
// nothing is being composed. In a text of 5 characters a caret at 4 goes to 5, while one already
// at 5, or a selection, is left alone. Further calls are ignored until the pending one has run.
void ChatSectionController::repairTailCaret(const QString& expected) {
  if (caretRepairScheduled_) return;
  caretRepairScheduled_ = true;
  afterFrame([this, expected] {
    caretRepairScheduled_ = false;
    if (!mounted_ || composing() || text() != expected) return;
    const auto [s, e] = selection();
    if (s != e || s < 0 || s >= expected.size()) return;
    repairingCaret_ = true;
    emit composerCursorRequested(static_cast<int>(expected.size()));
    repairingCaret_ = false;
  });
}

// ---- keys and pasting ----------------------------------------------------------------------------------

bool ChatSectionController::composerKey(int key, int modifiers, bool autoRepeat) {
  // The thread is looked up only for Escape, the key that can stop a turn. For other keys t is
  // null and running false, so the stopTurn case relies on being chosen only when running is true.
  const chat::ChatThread* t = key == Qt::Key_Escape ? current() : nullptr;
  const bool running = t && (svc().isThreadBusy(t->id) || (t->isRoom && env_.aiQueryPendingIn(t->id)));
  const int n = static_cast<int>(mentionItems_.size());
  switch (composer::keyAction({key, Qt::KeyboardModifiers::fromInt(modifiers), autoRepeat, n > 0, preediting(),
                               running})) {
    case composer::KeyAction::pass: return false;
    case composer::KeyAction::pickerNext:
    case composer::KeyAction::pickerPrevious:
      // Adding n first keeps the index from going negative: with 3 entries, moving up from 0 gives
      // (0 + 3 - 1) % 3 = 2, the last one.
      mentionIndex_ = (mentionIndex_ + n + (key == Qt::Key_Down ? 1 : -1)) % n;
      emit mentionChanged();
      return true;
    case composer::KeyAction::pick: pickMention(mentionIndex_); return true;
    case composer::KeyAction::closePicker: closeMentionPicker(); return true;
    case composer::KeyAction::stopTurn: svc().stop(t->id); return true;
    // Attached files or an image leave the field's own text paste out (a file list reads as text too).
    case composer::KeyAction::pasteNonText: return pasteNonText();
    case composer::KeyAction::lineBreak: insertLineBreak(); return true;
    case composer::KeyAction::send: {
      // Sending emits signals and changes the store, which may destroy the section, so it is
      // checked before the focus is asked for.
      QPointer<ChatSectionController> self(this);
      send();
      if (self) emit focusEditor();
      return true;
    }
  }
  return false;
}

void ChatSectionController::insertLineBreak() {
  const QString t = text();
  auto [s, e] = selection();
  // A selection that does not fit the text falls back to its end. For "ab" with 1 to 2 selected,
  // the break replaces "b" and the caret goes to 2.
  if (s < 0 || e < s || e > t.size()) s = e = static_cast<int>(t.size());
  emit composerEditRequested(s, e, QStringLiteral("\n"), s + 1);
}

// Tries local files first, then image bytes as the clipboard offers them, then a decoded image
// saved as PNG. True means the paste was handled; false lets the caller pass the key on to the
// field's own text paste.
bool ChatSectionController::pasteNonText() {
  const QMimeData* mime = env_.clipboard ? env_.clipboard() : nullptr;
  if (!mime) return false;
  QStringList files;
  if (mime->hasUrls()) {
    for (const QUrl& u : mime->urls()) {
      if (u.isLocalFile()) files << u.toLocalFile();
    }
  }
  if (!files.isEmpty()) {
    if (!mounted_) return true;
    attach(files);
    return true;
  }
  QByteArray bytes;
  // Encoded bytes are preferred over the decoded image, since they need no conversion. The listed
  // formats are tried in this order, before any other image type below.
  for (const char* f : {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"}) {
    if (mime->hasFormat(QLatin1String(f))) {
      bytes = mime->data(QLatin1String(f));
      break;
    }
  }
  if (bytes.isEmpty()) {
    for (const QString& f : mime->formats()) {
      if (f.startsWith(QLatin1String("image/"))) {
        bytes = mime->data(f);
        break;
      }
    }
  }
  if (bytes.isEmpty() && mime->hasImage()) {
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    qvariant_cast<QImage>(mime->imageData()).save(&buf, "PNG");
  }
  if (bytes.isEmpty()) return false;
  const auto dir = env_.pasteDir();
  if (!dir) return false;
  const QString path =
      QStringLiteral("%1/pelsune_paste_%2.%3").arg(*dir).arg(env_.nowMs()).arg(composer::sniffImageExt(bytes));
  QFile f(path);
  // NewOnly refuses a name that exists, so a paste cannot overwrite an earlier one, and the file
  // is readable and writable by its owner only.
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) return false;
  // A short write or failed flush removes the file, so a cut-off image is not attached.
  if (f.write(bytes) != bytes.size() || !f.flush()) {
    f.close();
    f.remove();
    return false;
  }
  f.close();
  if (mounted_) attach({path});
  return true;
}

// ---- mentions ------------------------------------------------------------------------------------------

void ChatSectionController::closeMentionPicker() {
  // An empty list is the closed state, so a picker already closed sends no further signal.
  if (mentionItems_.empty()) return;
  mentionItems_.clear();
  emit mentionChanged();
}

// Runs after each input report. The picker stays open only in a room, with a plain caret and an @
// that still applies before it; everything else closes it.
void ChatSectionController::refreshMentionPicker() {
  const chat::ChatThread* room = current();
  const auto [s, e] = selection();
  if (!room || !room->isRoom || s != e || s < 0) return closeMentionPicker();
  const QString t = text();
  const int caret = std::clamp(s, 0, static_cast<int>(t.size()));
  const auto at = composer::mentionAtBefore(t, caret);
  if (!at) return closeMentionPicker();
  // The query is what stands between the @ and the caret. In "hi @bo" with the caret at 6 and the
  // @ at 3, it is the 2 characters from 4 on, "bo".
  const QString query = t.mid(*at + 1, caret - *at - 1);
  auto items = composer::mentionCandidates(env_.roster(*room), query);
  // The same candidates for the same @ change nothing, which also spares the view a needless
  // update.
  if (items == mentionItems_ && mentionAt_ == *at) return;
  mentionItems_ = std::move(items);
  mentionAt_ = *at;
  if (mentionIndex_ >= static_cast<int>(mentionItems_.size())) mentionIndex_ = 0;
  emit mentionChanged();
}

void ChatSectionController::pickMention(int position) {
  if (position < 0 || position >= static_cast<int>(mentionItems_.size())) return;
  const QString label = mentionItems_[static_cast<size_t>(position)].label;
  const QString t = text();
  const auto [s, e] = selection();
  const int caret = (s < 0 || e < s) ? static_cast<int>(t.size()) : s;
  const auto edit = composer::pickMention(t, mentionAt_, caret, label);
  if (!edit) return;
  const int at = mentionAt_;
  const int end = std::clamp(caret, 0, static_cast<int>(t.size()));
  // Replaces the stretch from the @ to the caret with the label and a space; text after the caret
  // stays. The caret position comes from composer::pickMention, which must build the same text.
  emit composerEditRequested(at, std::max(at, end), QStringLiteral("@") + label + QLatin1Char(' '), edit->caret);
  // Emptied after the edit request, because the view's report of that edit runs
  // refreshMentionPicker, which could fill the list again.
  mentionItems_.clear();
  mentionIndex_ = 0;
  emit mentionChanged();
}

// ---- find ------------------------------------------------------------------------------------------------

void ChatSectionController::openFind() {
  if (!hasThread()) return;
  findOpen_ = true;
  emit findChanged();
  // The focus is asked for a frame later, once the view has had the chance to react to findChanged
  // and show the find field.
  afterFrame([this] {
    if (mounted_) emit focusFind();
  });
}

// Leaves the announcement to its callers: closeFind emits findChanged, and onChanged goes on to a
// rebuild that does.
void ChatSectionController::closeFindState() {
  findDebounce_.stop();
  setFindQuery(QString());
  findTerms_.clear();
  findHits_.clear();
  findIndex_ = -1;
  findOpen_ = false;
  rows_.setHits({}, -1, {});
  hitRow_ = -1;
}

void ChatSectionController::closeFind() {
  closeFindState();
  if (mounted_) emit findChanged();
}

void ChatSectionController::findTextChanged() {
  if (!findOpen_) return;
  findDebounce_.start();
  emit findChanged();
}

void ChatSectionController::runFind() {
  if (!mounted_) return;
  findTerms_ = composer::findTermsOf(findQuery_);
  const chat::ChatThread* t = current();
  findHits_ = t ? composer::computeHits(t->messages, findTerms_) : std::vector<int>{};
  // Starts at the last hit, the one nearest the newest message: hits at messages 2, 5 and 9 select
  // index 2, message 9.
  findIndex_ = findHits_.empty() ? -1 : static_cast<int>(findHits_.size()) - 1;
  rows_.setHits(findHits_, findIndex_ >= 0 ? findHits_[static_cast<size_t>(findIndex_)] : -1, findTerms_);
  updateHitRow();
  emit findChanged();
  scrollToHit();
}

void ChatSectionController::findStep(int delta) {
  const int n = static_cast<int>(findHits_.size());
  if (n == 0) return;
  // The remainder of a negative number is negative in C++, so n is added before the second one.
  // From index 0 of 3 a step of -1 gives -1, then 2.
  findIndex_ = ((findIndex_ + delta) % n + n) % n;
  rows_.setHits(findHits_, findHits_[static_cast<size_t>(findIndex_)], findTerms_);
  updateHitRow();
  emit findChanged();
  scrollToHit();
}

// A measurement counts only for the row the view measured. After a step or a row change the rows
// differ, and the result is empty until the next report.
std::optional<double> ChatSectionController::hitTarget(int messageIndex) const {
  const int row = rows_.rowOfMessage(messageIndex);
  if (row < 0 || row != measuredHitRow_ || !measuredHit_) return std::nullopt;
  return pane::hitTargetY(geo_, measuredHit_->first, measuredHit_->second);
}

// hitRow_ names the row the view should measure. It has to be renewed when the current hit changes
// and when rows shift, or the position of another bubble would be taken for the hit's.
void ChatSectionController::updateHitRow() {
  const int m = findOpen_ && findIndex_ >= 0 && findIndex_ < static_cast<int>(findHits_.size())
                    ? findHits_[static_cast<size_t>(findIndex_)]
                    : -1;
  hitRow_ = m >= 0 ? rows_.rowOfMessage(m) : -1;
}

void ChatSectionController::scrollToHit(int attempt) {
  // Works in up to three rounds, one per frame: the first jumps to an estimated place, the second
  // goes by row, the third only looks once more. Each round begins by checking whether the bubble
  // is measured by now, and if so animates to it and ends.
  if (findIndex_ < 0 || findIndex_ >= static_cast<int>(findHits_.size())) return;
  const int m = findHits_[static_cast<size_t>(findIndex_)];
  afterFrame([this, m, attempt] {
    if (!mounted_) return;
    measure();
    if (!listReported_ || geo_.height <= 0 || rows_.rowOfMessage(m) < 0) return;
    if (const auto target = hitTarget(m)) {
      emit animateToHit(*target);
      return;
    }
    if (attempt >= 2) return;
    if (attempt == 1) {
      // The estimate missed (bubbles differ in height from the list's guess): the second jump
      // goes by the row, which builds its bubble.
      emit positionRequested(rows_.rowOfMessage(m), 1);  // ListView.Center
      scrollToHit(attempt + 1);
      return;
    }
    // Not built yet: jump to where the message should lie, counted from the newest end.
    const chat::ChatThread* t = current();
    const int n = t ? static_cast<int>(t->messages.size()) : 0;
    const double offset = pane::hitJumpOffset(n, m, listMaxExtent());
    emit contentYRequested(pane::estimatedNewestY(geo_) - offset);
    scrollToHit(attempt + 1);
  });
}

void ChatSectionController::refreshFind() {
  if (!findOpen_ || findTerms_.isEmpty()) return;
  // Remembers the message and not the position in the hit list, because new hits shift the
  // positions. The rows learn the new hits in the rebuild that follows, and the list does not
  // scroll.
  const int previous = findIndex_ >= 0 && findIndex_ < static_cast<int>(findHits_.size())
                           ? findHits_[static_cast<size_t>(findIndex_)]
                           : -1;
  const chat::ChatThread* t = current();
  findHits_ = t ? composer::computeHits(t->messages, findTerms_) : std::vector<int>{};
  findIndex_ = composer::keptHitIndex(findHits_, previous);
}

// ---- store changes and scrolling ----------------------------------------------------------------------

void ChatSectionController::onChanged() {
  // Handles five kinds of store change in one way, by comparing the present state with what was
  // last seen.
  if (!mounted_) return;
  // The bubbles paint the mentions of the room on screen.
  const QString email = env_.email ? env_.email() : QString();
  if (chat::MentionPaint::setRoom(svc().store().currentRoom(), email.isEmpty() ? std::nullopt : std::optional(email),
                                  env_.virtualId ? std::optional(env_.virtualId()) : std::nullopt) &&
      textEnv_)
    textEnv_->noteMentionsChanged();
  // The composer moves to the current thread first; the mirroring after it reads the draft of
  // draftThreadId_ and would otherwise fetch the former thread's.
  syncDraftToThread();
  mirrorDraftIfNotOwner();
  const auto cur = svc().store().currentId();
  const bool changed = cur != lastThreadId_;
  // The distance from the newest end as the user left it; rows that arrive now add to it.
  measure();
  // Taken before the rebuild, since rows added by it change the distance and would hide that the
  // user was at the newest end.
  const double offset = listReported_ ? offsetNow() : 0;
  // A thread just opened is on its way to its newest end: what arrives meanwhile is seen there.
  const bool jumping = jumpPending_;
  lastThreadId_ = cur;
  if (!changed)
    refreshFind();
  else if (findOpen_)
    closeFindState();
  const int rowsBefore = rows_.rowCount();
  rebuildUnlessComposing();
  // Rows that arrived count even when the list's estimate of its extent shrank (rows of other
  // heights built meanwhile).
  const bool grew = !changed && rows_.rowCount() > rowsBefore;
  afterFrame([this, changed, offset, grew, jumping] {
    if (!mounted_) return;
    measure();
    if (!listReported_ || geo_.height <= 0 || composing()) return;
    // The extent has to grow by more than 1 over the last one to count, which ignores rounding:
    // 500 to 500.6 does not count, 500 to 540 does.
    const double previous = lastMaxExtent_;
    lastMaxExtent_ = listMaxExtent();
    switch (pane::afterChange({changed, offset, jumping || jumpPending_, grew, lastMaxExtent_ > previous + 1,
                               unseenBelow_})) {
      case pane::AfterChange::jumpToNewest:
        jumpToBottomSoon();
        setUnseen(false);
        break;
      case pane::AfterChange::animateToNewest: animateList(); break;
      case pane::AfterChange::showPill: setUnseen(true); break;
      case pane::AfterChange::stay: break;
    }
  });
}

void ChatSectionController::rebuildUnlessComposing() {
  // Replacing rows and refreshing the composer's bindings is held back until the composition ends;
  // onInputText then runs the rebuild.
  if (composing()) {
    rebuildDeferred_ = true;
    return;
  }
  rebuildDeferred_ = false;
  rebuild();
}

// Recomputes the rows from the current thread and then announces thread, composer and find
// together. Hits are passed after sync because they are announced over the rows present at that
// time, and hitRow_ comes last as it needs the new row positions.
void ChatSectionController::rebuild() {
  const chat::ChatThread* t = current();
  RowContext ctx;
  ctx.busy = t && busy();
  ctx.guestRoom = t && svc().store().isGuestRoom(t->id);
  ctx.choices = modelEngineOf(svc()).modelChoices();
  ctx.modelPicker = t && !ctx.guestRoom && !ctx.choices.isEmpty();
  rows_.sync(t, t && env_.transfers ? env_.transfers(t->id) : QVariantList(), ctx.busy, ctx);
  rows_.setHits(findOpen_ ? findHits_ : std::vector<int>{},
                findOpen_ && findIndex_ >= 0 && findIndex_ < static_cast<int>(findHits_.size())
                    ? findHits_[static_cast<size_t>(findIndex_)]
                    : -1,
                findTerms_);
  updateHitRow();
  emit threadChanged();
  emit composerChanged();
  emit findChanged();
}

double ChatSectionController::listMaxExtent() const { return listReported_ ? pane::listMaxExtent(geo_) : 0; }

double ChatSectionController::offsetNow() const { return listReported_ ? pane::listOffset(geo_, cacheBuffer()) : 0; }

// Asks the view for a fresh report before answering, whereas offsetNow uses the last one. It
// depends on the view responding within the emit.
double ChatSectionController::listOffset() const {
  emit const_cast<ChatSectionController*>(this)->measureWanted();
  return offsetNow();
}

void ChatSectionController::setUnseen(bool v) {
  if (unseenBelow_ == v) return;
  unseenBelow_ = v;
  emit pillChanged();
}

// Clears the pill at once but scrolls a frame later, so that a row just added is laid out and
// included.
void ChatSectionController::scrollToBottom() {
  setUnseen(false);
  afterFrame([this] {
    if (mounted_ && listReported_ && geo_.height > 0) animateList();
  });
}

// Retries frame by frame until the list has reported a height, up to attempt 10, then gives up.
// jumpPending_ stays set meanwhile, so onChanged knows that arriving messages will be seen at the
// newest end.
void ChatSectionController::jumpToBottomSoon(int attempt) {
  jumpPending_ = true;
  afterFrame([this, attempt] {
    if (!mounted_) {
      jumpPending_ = false;
      return;
    }
    if (listReported_ && geo_.height > 0) {
      emit positionRequested(-1, 0);
      jumpPending_ = false;
    } else if (attempt < 10) {
      jumpToBottomSoon(attempt + 1);
    } else {
      jumpPending_ = false;
    }
  });
}

void ChatSectionController::animateList() {
  measure();
  if (!listReported_) return;
  // Animation needs the position of the newest end. While that is unknown, the list is sent there
  // directly, with row -1 standing for the newest end.
  if (const auto end = pane::newestEndY(geo_))
    emit animateToNewest(*end);
  else
    emit positionRequested(-1, 0);
}

void ChatSectionController::listChanged(int change, double contentY, double originY, double contentHeight,
                                        double height, double topMargin, double bottomMargin, double newestBottom,
                                        double hitY, double hitHeight) {
  // NaN from the view means that the newest bubble, or below the hit, has no measurement; it
  // becomes an empty optional so that it cannot enter the arithmetic.
  geo_ = {contentY,
          originY,
          contentHeight,
          height,
          topMargin,
          bottomMargin,
          std::isnan(newestBottom) ? std::nullopt : std::optional<double>(newestBottom)};
  listReported_ = true;
  // The view measured the row `hitRow` named as it reported.
  measuredHitRow_ = hitRow_;
  measuredHit_ = std::isnan(hitY) || std::isnan(hitHeight)
                     ? std::nullopt
                     : std::optional<std::pair<double, double>>({hitY, hitHeight});
  // The geometry is complete before the branches run, as each of them computes from it.
  switch (static_cast<ListChange>(change)) {
    case ListMoved: scrolled(); break;
    case ListResized: listResized(); break;
    case ListMeasured: break;
    case ListFrame: frameSwapped(); break;
    case NewestSettled:
      // Rows built on the way change the estimate of where the end is: settle there.
      if (pane::missedNewest(offsetNow())) emit positionRequested(-1, 0);
      break;
    case HitSettled:
      // Rows built on the way move the bubble: it ends where it now is.
      if (findIndex_ < 0 || findIndex_ >= static_cast<int>(findHits_.size())) break;
      if (const auto again = hitTarget(findHits_[static_cast<size_t>(findIndex_)])) emit contentYRequested(*again);
      break;
  }
}

void ChatSectionController::scrolled() {
  // Moves caused by listResized are ignored; they would overwrite keptOffset_, the very distance
  // being restored.
  if (resizing_) return;
  keptOffset_ = offsetNow();
  if (unseenBelow_ && pane::pillClears(keptOffset_)) setUnseen(false);
}

void ChatSectionController::listResized() {
  // The newest end stays where it was when the composer or the window changes the list's height.
  if (geo_.height <= 0 || !geo_.newestBottom) return;
  // The flag spans the request because the view may report its move during the emit. A resize does
  // not alter keptOffset_, so a series of them does not drift.
  resizing_ = true;
  if (const auto y = pane::keptOffsetY(geo_, keptOffset_))
    emit contentYRequested(*y);
  else
    emit positionRequested(-1, 0);
  resizing_ = false;
}

// Runs fn after the next drawn frame, or through a zero timer when no frames are reported.
// framePendingChanged marks only the step from none waiting to some, while frameWanted is sent
// each time.
void ChatSectionController::afterFrame(std::function<void()> fn) {
  if (!framed_) {
    QTimer::singleShot(0, this, std::move(fn));
    return;
  }
  const bool was = !frameWaiters_.empty();
  frameWaiters_.push_back(std::move(fn));
  if (!was) emit framePendingChanged();
  emit frameWanted();
}

void ChatSectionController::frameSwapped() {
  if (frameWaiters_.empty()) return;
  // Steps queued while these run wait for the next frame.
  std::vector<std::function<void()>> due;
  // The waiting steps are moved out first, since steps such as scrollToHit queue their next round
  // while they run, and adding to a vector being iterated would invalidate the loop.
  due.swap(frameWaiters_);
  QPointer<ChatSectionController> self(this);
  for (auto& fn : due) {
    fn();
    // A step may lead to the section's destruction; the remaining ones capture it and must not run
    // then.
    if (!self) return;
  }
  if (frameWaiters_.empty()) emit framePendingChanged();
}

}  // namespace torvane::app::ui
