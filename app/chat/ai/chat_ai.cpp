// The turn driver: one user message becomes a stored message, a judged and prompted engine run,
// and a reply that streams into its placeholder and stays with its tool steps, model and
// judgment; a failure leaves one plain note.
#include "app/chat/ai/chat_ai.h"

#include <cerrno>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include "app/chat/ai/ai_markers.h"
#include "app/chat/engines/owner_only.h"
#include "app/chat/ai/guide_threads.h"
#include "app/chat/chat_service.h"
#include "app/core/app_log.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/support_dir.h"

namespace torvane::app::chat {

QString turnFailureText(const std::exception& e) {
  if (const auto* s = dynamic_cast<const ChatSetupNeeded*>(&e)) return s->message();
  return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
}

ChatAiEnv ChatAiEnv::appDefaults() {
  ChatAiEnv e;
  e.now = [] { return nowSecs(); };
  e.engineEnv = QProcessEnvironment::systemEnvironment();
  return e;
}

ChatAi::ChatAi(ChatService& svc, ChatAiEnv env)
    : svc_(svc), env_(std::move(env)), failures_([this](const QString& line) { log(line); }) {
  svc_.setAi(this);
  if (!env_.dropResident) {
    env_.dropResident = [this](QString id) -> QCoro::Task<void> {
      const KillTree kt = killTree();
      co_await residents().drop(id, kt, true);
    };
  }
  if (!env_.dropAllResidents) {
    env_.dropAllResidents = [this] { svc_.detach(residents().dropAll(killTree(), true), QStringLiteral("residents")); };
  }
  // A sub-room's background work answers the room order waiting for it.
  if (!env_.pendingRoomOrderFor) {
    env_.pendingRoomOrderFor = [this](const QString& subRoomId) -> std::optional<QString> {
      const PendingQuery e = _pendingRoomOrderFor(subRoomId);
      return e ? std::optional<QString>(e->qid) : std::nullopt;
    };
  }
  if (!env_.postRoomOrderReply) {
    env_.postRoomOrderReply = [this](QString qid, QString subRoomId, QString text, bool final) -> QCoro::Task<void> {
      PendingQuery entry = aiQueryEntry(qid);
      co_await _postRoomOrderReply(std::move(entry), std::move(subRoomId), std::move(text), final);
    };
  }
  if (!env_.runningJobLabels) {
    env_.runningJobLabels = [](QString dir, QString threadId) -> QCoro::Task<QStringList> {
      co_return BgJobStore::runningLabels(dir, threadId);
    };
  }
  // Untouched guide chats follow a language change, once the new language is in force.
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    QTimer::singleShot(0, this, [this] {
      followGuideLanguage(svc_.store(), env_.assetRoot, static_cast<int>(i18n::currentLang()));
    });
  });
  // The ledger's tickets are the store's busy threads.
  connect(&turnLedger_, &BusyLedger::changed, this, [this](const QString& key, bool busy) {
    if (busy) {
      svc_.store().markBusy(key);
    } else {
      svc_.store().releaseBusy(key);
    }
  });
}

ChatAi::~ChatAi() {
  if (svc_.ai() == this) svc_.setAi(nullptr);
}

void ChatAi::log(const QString& line) const { svc_.log(line); }

void ChatAi::clearSetupHint() {
  if (!setupHint_) return;
  setupHint_.reset();
  emit changed();
}

bool ChatAi::aiAssistFor(const ChatThread& t) const {
  if (!t.isRoom) return true;
  const auto& rooms = svc_.store().settings().aiAssistRooms;
  if (auto it = rooms.find(t.id); it != rooms.end()) return it->second;
  if (t.guestHostVid || t.members.size() > 1) return false;
  return true;
}

std::optional<QString> ChatAi::sessionOf(const QString& threadId) const {
  auto it = sessions_.find(threadId);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.id;
}

void ChatAi::_dropSession(const QString& threadId) { sessions_.erase(threadId); }

std::optional<int64_t> ChatAi::_sessionSince(const ChatThread& t) {
  const AiEngineSpec& row = engineSpec();
  const bool kept = row.kind == AiEngineKind::codex || row.kind == AiEngineKind::antigravity;
  auto it = sessions_.find(t.id);
  if (kept && !svc_.store().isClient() && !svc_.store().settings().borrowedEngine && it != sessions_.end()) {
    const Session& s = it->second;
    const auto n = s.messageCount;
    if (s.engine == row.id && n > 0 && static_cast<int64_t>(t.messages.size()) >= n) {
      const ChatMessage& last = t.messages[static_cast<size_t>(n - 1)];
      if (last.role == ChatRole::assistant && last.ts == s.lastTs && last.text == s.lastText) return n;
    }
  }
  _dropSession(t.id);
  return std::nullopt;
}

// ---- entries -----------------------------------------------------------------------------------

QCoro::Task<void> ChatAi::runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                          std::optional<QString> clientMsgId, int64_t originVid,
                                          std::optional<QString> sender) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (store.isGuestRoom(threadId)) {
    log(QStringLiteral("runTurnInThread: 게스트 방 %1 로컬 턴 거부 — 방 호스트로 릴레이해야 한다").arg(threadId));
    co_return;
  }
  if (!store.find(threadId)) {
    if (!isNewIdForm(threadId)) co_return;
    store.addThread(std::make_unique<ChatThread>(threadId, QStringLiteral("새 대화"), now(),
                                                 std::vector<ChatMessage>{}));
  }
  QStringList kept;
  for (const QString& a : attachments) {
    if (QFileInfo::exists(a)) kept << a;
  }
  if (ChatThread* t = store.find(threadId); t && store.isMirrorOfRoom(*t)) {
    log(QStringLiteral("§6bb.1 runTurnInThread: 방 %1의 정본은 vid %2 — 이 기기(%3)는 미러다. 로컬 실행 거부")
            .arg(threadId)
            .arg(store.roomHostVidOf(*t))
            .arg(svc_.selfVid()));
    t->messages.emplace_back(
        ChatRole::system,
        QStringLiteral(
            "⚠️ 호스트에 연결되지 않았습니다 — 이 방은 호스트가 정본입니다. 이 기기에서 "
            "대신 답하지 않습니다."),
        now());
    store.bump(*t);
    store.persist(*t);
    store.notifyThreads();
    co_return;
  }
  // One turn per thread: a client's message waits for the turn that runs now.
  while (self && turnLedger_.contains(threadId)) co_await turnLedger_.whenFree(threadId);
  if (!self) co_return;
  const int64_t ticket = turnLedger_.enter(threadId);
  ChatThread* t = store.find(threadId);
  bool delivered = false;
  if (t && clientMsgId && !clientMsgId->isEmpty()) {
    for (const ChatMessage& m : t->messages) delivered = delivered || m.clientMsgId == clientMsgId;
  }
  const WireText wire = decodeWire(wireText);
  if (t && !delivered) {
    if (wire.wantsAi && !_memoryHoldsTurn()) {
      TurnOptions o;
      o.clientMsgId = clientMsgId;
      o.sender = sender;
      o.quotes = wire.quotes;
      try {
        co_await _runTurn(threadId, wire.text, kept, o);
      } catch (const std::exception& e) {
        if (self) _noteTurnFailure(threadId, e);
      }
    } else {
      ChatMessage m(ChatRole::user, wire.text, now());
      m.attachments = kept;
      m.clientMsgId = clientMsgId;
      if (t->isRoom) m.sender = sender;
      m.quotes = wire.quotes;
      m.originVid = originVid;
      t->messages.push_back(std::move(m));
      t->humanAt = now();
      store.bump(*t);
      store.persist(*t);
    }
  }
  if (!self) co_return;
  turnLedger_.leave(threadId, ticket);
  _finishTurn(threadId);
}

QCoro::Task<void> ChatAi::composerTurn(QString threadId, QString text, QStringList attachments,
                                       std::vector<ChatQuote> quotes) {
  clearSetupHint();
  if (isThreadBusy(threadId)) co_return;
  if (_memoryHoldsTurn()) {
    // The message is sent as it is; no turn starts until memory is back.
    ChatStore& store = svc_.store();
    ChatThread* t = store.find(threadId);
    if (!t) co_return;
    ChatMessage m(ChatRole::user, text, now());
    m.attachments = attachments;
    m.quotes = std::move(quotes);
    if (t->isRoom) m.sender = svc_.selfEmail();
    t->messages.push_back(std::move(m));
    t->humanAt = now();
    store.bump(*t);
    store.persist(*t);
    store.notifyThreads();
    co_return;
  }
  TurnOptions o;
  o.quotes = std::move(quotes);
  const std::function<QCoro::Task<void>()> run = [this, threadId, text, attachments, &o]() -> QCoro::Task<void> {
    co_await _runTurn(threadId, text, attachments, o);
  };
  co_await _holdTicket(threadId, run);
}

QCoro::Task<void> ChatAi::_holdTicket(QString threadId, const std::function<QCoro::Task<void>()>& run) {
  QPointer<ChatAi> self(this);
  const int64_t ticket = turnLedger_.enter(threadId);
  svc_.store().notifyThreads();
  try {
    co_await run();
  } catch (const std::exception& e) {
    if (!self) co_return;
    _noteTurnFailure(threadId, e);
  }
  if (!self) co_return;
  turnLedger_.leave(threadId, ticket);
  _finishTurn(threadId);
  svc_.store().notifyThreads();
}

void ChatAi::_noteTurnFailure(const QString& threadId, const std::exception& e) {
  ChatThread* t = svc_.store().find(threadId);
  if (!t) return;
  t->messages.emplace_back(ChatRole::system, QStringLiteral("⚠️ ") + turnFailureText(e), now());
  svc_.store().bump(*t);
  svc_.store().persist(*t);
}

void ChatAi::_finishTurn(const QString& threadId) {
  ChatThread* t = svc_.store().find(threadId);
  if (!t) return;
  if (svc_.store().isThreadWorking(threadId)) return;
  if (t->lastVisibleIsAssistant()) t->aiDone = true;
  svc_.host().notifyWatchers(threadId);
  svc_.store().notifyThreads();
}

QString ChatAi::_lastPlainAssistantText(const ChatThread& t, int64_t firstIndex) const {
  for (int64_t i = static_cast<int64_t>(t.messages.size()) - 1; i >= std::max<int64_t>(firstIndex, 0); --i) {
    const ChatMessage& m = t.messages[static_cast<size_t>(i)];
    if (m.role == ChatRole::assistant && (!m.kind || m.kind->isEmpty())) return m.text;
  }
  return {};
}

void ChatAi::_setAiProposal(AiProposal p) {
  const QString id = p.threadId;
  log(QStringLiteral("aiProposal 대기 room=%1 order=%2 targets=%3 len=%4")
          .arg(id, p.isOrder ? QStringLiteral("true") : QStringLiteral("false"), p.targets.join(QLatin1Char(',')))
          .arg(p.text.size()));
  const int64_t created = p.createdAt;
  aiProposals_[id] = std::move(p);
  emit proposalsChanged();
  QPointer<ChatAi> self(this);
  QTimer::singleShot(env_.proposalLifeMs, this, [self, id, created] {
    if (!self) return;
    auto it = self->aiProposals_.find(id);
    if (it != self->aiProposals_.end() && it->second.createdAt == created) {
      self->aiProposals_.erase(it);
      emit self->proposalsChanged();
    }
  });
}

std::optional<AiProposal> ChatAi::aiProposalFor(const QString& threadId) {
  auto it = aiProposals_.find(threadId);
  if (it == aiProposals_.end()) return std::nullopt;
  if (now() - it->second.createdAt >= env_.proposalLifeMs / 1000) {
    aiProposals_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// ---- one turn ----------------------------------------------------------------------------------

QCoro::Task<void> ChatAi::_runTurn(QString threadId, QString text, QStringList attachments, const TurnOptions& opts) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  ChatThread* t = store.find(threadId);
  if (!t) co_return;
  // 1-4: the user message is stored first.
  std::optional<QString> sender;
  if (t->isRoom) sender = opts.sender ? opts.sender : svc_.selfEmail();
  ChatMessage um(ChatRole::user, text, now());
  um.attachments = attachments;
  um.clientMsgId = opts.clientMsgId;
  um.sender = sender;
  um.quotes = opts.quotes;
  um.kind = opts.kind;
  t->messages.push_back(std::move(um));
  t->humanAt = now();
  if ((t->title == QStringLiteral("새 대화") || ChatStore::isUnnamedRoomTitle(t->title)) && !text.isEmpty() &&
      (!t->isRoom || t->onboarded)) {
    t->title = text.size() <= 30 ? text : text.left(30) + QStringLiteral("…");
  }
  store.bump(*t);
  store.persist(*t);
  store.notifyThreads();

  // 5: the working folder.
  std::optional<QString> cwd;
  if (t->isRoom) {
    if (t->folder && !t->folder->isEmpty()) cwd = t->folder;
  } else if (!store.isClient() && !store.settings().borrowedEngine) {
    cwd = _myAiFolder();
  }
  // 7: tools.
  const bool hostsRoom = t->isRoom && !store.isClient();
  const bool qoTools = hostsRoom && !opts.roomOrder;
  const bool canonTool = hostsRoom && cwd.has_value();
  if (canonTool) {
    _ensureCanon(threadId);
    if (!(t = store.find(threadId))) co_return;
  }
  // 8: what the engine already holds: a warm resident, a kept session, the AI host's warm engine.
  const std::optional<ResidentPlan> plan = co_await _planResident(threadId, cwd);
  if (!self || !(t = store.find(threadId))) co_return;
  const std::shared_ptr<ResidentEngine> warmEngine = plan ? plan->engine : nullptr;
  const std::optional<int64_t> sessionCount = plan ? std::nullopt : _sessionSince(*t);
  const std::optional<int64_t> warm = (plan || sessionCount) ? std::nullopt : co_await _tier2WarmSince(threadId);
  if (!self || !(t = store.find(threadId))) co_return;
  const std::optional<int64_t> since = warmEngine     ? std::optional<int64_t>(warmEngine->messagesSeen)
                                       : sessionCount ? sessionCount
                                                      : warm;
  const ToolFlags tools{qoTools, qoTools, canonTool};
  int reuse = 0;
  std::optional<QString> priorPreamble;
  if (sessionCount) {
    const Session& s = sessions_[threadId];
    reuse = s.reuse;
    if (reuse < 10) priorPreamble = s.preamble;
  } else if (warmEngine && warmEngine->turnsSincePreamble < 10) {
    priorPreamble = warmEngine->preamble;
  }
  // 9: judgment.
  std::optional<TurnJudgment> judgment;
  const bool judged = !store.isClient() && !store.settings().borrowedEngine && !opts.roomOrder &&
                      !(t->isRoom && !t->onboarded) && (!opts.kind || *opts.kind == QLatin1String("judge_redo"));
  if (judged) {
    judgment = opts.forceTask ? TurnJudgment::owner()
                              : _turnJudge().judge(text, !attachments.isEmpty() || !opts.quotes.empty());
  }
  const bool light = judgment && judgment->light;
  // 10-11: prompts.
  std::optional<QString> sessionPreamble;
  std::optional<QString> fallbackPreamble;
  PromptOptions po;
  po.since = since;
  po.aiQueryTool = po.aiOrderTool = qoTools;
  po.canonTool = canonTool;
  po.priorPreamble = priorPreamble;
  po.judgment = judgment;
  po.onPreamble = [&sessionPreamble](const QString& p) { sessionPreamble = p; };
  const QString prompt = co_await _buildPrompt(*t, po);
  QString fallbackPrompt;
  if (light) {
    PromptOptions fo;
    fo.aiQueryTool = fo.aiOrderTool = qoTools;
    fo.canonTool = canonTool;
    fo.onPreamble = [&fallbackPreamble](const QString& p) { fallbackPreamble = p; };
    fallbackPrompt = co_await _buildPrompt(*t, fo);
  }
  if (!self || !(t = store.find(threadId))) co_return;

  // 12: the placeholder.
  ChatMessage ph(ChatRole::assistant, QString(), now());
  const auto [label, badge] = _executingBot(*t);
  if (t->isRoom) {
    ph.botLabel = label;
    ph.botBadge = badge;
  }
  t->messages.push_back(std::move(ph));
  const size_t at = t->messages.size() - 1;
  const int64_t messageCount = static_cast<int64_t>(t->messages.size());
  // 13: the turn's own live mark in a room, beating every 30 s with the generation it began in.
  const QString liveOwner = t->isRoom ? svc_.selfEmail().value_or(QString()).trimmed() : QString();
  const int64_t liveGen = liveGenOf(threadId);
  const QString liveLabel = label.value_or(QString());
  auto beatOwnTurn = [self, threadId, liveOwner, liveGen, liveLabel] {
    if (self) {
      self->noteAiLive(threadId, liveOwner, true, self->svc_.selfVid(), liveLabel, self->svc_.selfDeviceName(),
                       liveGen);
    }
  };
  struct LiveEnd {
    std::function<void()> end;
    ~LiveEnd() {
      if (end) end();
    }
  } liveEnd;
  QTimer beat;
  if (!liveOwner.isEmpty()) {
    beatOwnTurn();
    beat.setInterval(env_.liveBeatMs);
    QObject::connect(&beat, &QTimer::timeout, beatOwnTurn);
    beat.start();
    liveEnd.end = [self, threadId, liveOwner] {
      if (self) self->noteAiLive(threadId, liveOwner, false, self->svc_.selfVid());
    };
  }
  if (!(t = store.find(threadId))) co_return;
  store.bump(*t);
  store.notifyThreads();
  auto placeholder = [&store, threadId, at]() -> ChatMessage* {
    ChatThread* th = store.find(threadId);
    if (!th || th->messages.size() <= at) return nullptr;
    return &th->messages[at];
  };

  // 15-24: the run and the reply.
  auto onProgress = [&store, threadId, placeholder, light](const QString& reply, const std::vector<AiAction>& steps) {
    ChatMessage* m = placeholder();
    if (!m) return;
    const bool hidden = light && hidesReclassMarker(reply);
    m->text = hidden ? QString() : reply;
    m->actions = steps;
    if (ChatThread* th = store.find(threadId)) store.bump(*th);
    store.notifyThreads();
  };
  struct Start {
    enum { none, query, order, proposal } what = none;
    QString body;
    QStringList targets;
    bool isOrder = false;
  } start;
  try {
    const std::optional<QString> session = sessionCount ? sessionOf(threadId) : std::nullopt;
    const std::optional<QString> noSession;
    AiResult result;
    if (plan) {
      result = co_await _runAiResident(threadId, *plan, prompt, cwd, onProgress);
    } else {
      result = co_await _runRemoteOrLocal(threadId, prompt, cwd, warm, onProgress, tools, session);
    }
    if (!self || !placeholder()) co_return;
    bool reclassed = false;
    if (light && !result.stopped && isReclassReply(result.reply)) {
      log(QStringLiteral("§6bz-164 %1: AI 재분류(간단질문 → 작업) — 확인 단계를 붙여 다시 돈다").arg(threadId));
      placeholder()->text.clear();
      store.bump(*store.find(threadId));
      store.notifyThreads();
      sessionPreamble = fallbackPreamble;
      result = co_await _runRemoteOrLocal(threadId, fallbackPrompt, cwd, std::nullopt, onProgress, tools, noSession);
      if (!self || !placeholder()) co_return;
      reclassed = true;
    }
    ChatMessage& reply = *placeholder();
    if (judgment) {
      reply.judgment = judgment->display() + (reclassed ? QStringLiteral(" → 작업(AI 재분류)") : QString());
      _logTurnJudge(threadId, *judgment, reclassed);
    }
    reply.text = result.reply;
    const AiEngineSpec& row = engineSpec();
    std::optional<QString> answered = result.model;
    if (!answered && row.kind == AiEngineKind::codex) answered = modelFor(*store.find(threadId), row);
    if (answered) reply.model = row.kind == AiEngineKind::claude ? modelTierOf(*answered) : *answered;
    // 19: the kept session.
    bool keptSession = false;
    if (!store.settings().borrowedEngine &&
        (row.kind == AiEngineKind::codex || row.kind == AiEngineKind::antigravity)) {
      if (result.session && !result.session->isEmpty() && !result.stopped) {
        Session& s = sessions_[threadId];
        const std::optional<QString> storedPreamble = s.preamble;
        s.id = *result.session;
        s.engine = row.id;
        s.messageCount = messageCount;
        s.lastTs = reply.ts;
        keptSession = true;  // its last text is the reply as stored, after the markers below
        if (sessionPreamble) {
          s.reuse = (reuse < 10 && storedPreamble == sessionPreamble) ? reuse + 1 : 0;
          s.preamble = sessionPreamble;
        }
      } else {
        _dropSession(threadId);
      }
    }
    if (opts.modelRedo) reply.modelRedo = opts.modelRedo;
    // 21: markers.
    if (qoTools) {
      const AiQuerySplit q = splitAiQueryMarker(reply.text);
      if (q.body) {
        start = {q.proposal ? Start::proposal : Start::query, *q.body, {}, false};
        reply.text = !q.before.isEmpty() ? q.before
                     : q.proposal ? QStringLiteral("(방의 다른 AI에게 물어볼지 확인을 기다립니다)")
                                  : QStringLiteral("(방의 다른 AI들에게 질의를 보냅니다)");
      }
      const AiOrderSplit o = splitAiOrderMarker(reply.text);
      if (o.body) {
        start = {o.proposal ? Start::proposal : Start::order, *o.body, o.targets, true};
        reply.text = !o.before.isEmpty() ? o.before
                     : o.proposal ? QStringLiteral("(방의 봇들에게 지시를 보낼지 확인을 기다립니다)")
                                  : QStringLiteral("(방의 봇들에게 지시를 보냅니다)");
      }
    }
    // 22: canon markers.
    if (canonTool) {
      ChatMessage& m = *placeholder();
      const canon::CanonMarkers markers = canon::splitCanonMarkers(m.text);
      if (!markers.isEmpty() && !markers.text.isEmpty()) m.text = markers.text;
      const json marks = _applyCanonMarkers(threadId, markers, sender);
      if (ChatMessage* again = placeholder()) again->marks = marks;
    }
    // 23: a guest store's room name.
    if (svc_.guestMode() && t->isRoom && !t->onboarded) {
      static const QRegularExpression nameLine(QStringLiteral(R"(^\s*@@room_name:\s*(.+?)\s*$)"));
      QStringList lines = reply.text.split(QLatin1Char('\n'));
      for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto m = nameLine.match(lines[i]);
        if (!m.hasMatch()) continue;
        const QString name = m.captured(1);
        lines.removeAt(i);
        reply.text = lines.join(QLatin1Char('\n')).trimmed();
        co_await store.renameThread(threadId, name);
        break;
      }
    }
    if (ChatMessage* m = placeholder()) m->actions = result.actions;
    if (keptSession) {
      if (auto it = sessions_.find(threadId); it != sessions_.end()) {
        if (ChatMessage* m = placeholder()) it->second.lastText = m->text;
      }
    }
    if (store.settings().borrowedEngine && !plan) {
      if (ChatMessage* m = placeholder()) _setWarmMark(threadId, messageCount, *m);
    }
    // What the warm engine has now been shown; a stopped or re-classed turn leaves it behind.
    if (plan) {
      if (std::shared_ptr<ResidentEngine> e = residents()[threadId]) {
        if (reclassed || result.stopped) {
          const KillTree kt = killTree();
          co_await residents().drop(threadId, kt, true);
        } else if (ChatMessage* m = placeholder()) {
          e->messagesSeen = messageCount;
          e->lastMessageSeen = *m;
          if (sessionPreamble) {
            e->turnsSincePreamble = e->preamble == sessionPreamble ? e->turnsSincePreamble + 1 : 0;
            e->preamble = sessionPreamble;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    if (ChatThread* th = store.find(threadId); th && th->messages.size() > at) {
      th->messages.erase(th->messages.begin() + static_cast<std::ptrdiff_t>(at));
    }
    log(QStringLiteral("runTurnInThread FAILED: ") + QString::fromUtf8(e.what()));
    if (ChatThread* th = store.find(threadId)) {
      if (const auto* setup = dynamic_cast<const ChatSetupNeeded*>(&e)) {
        setupHint_ = setup->message();
        th->messages.emplace_back(ChatRole::system, QStringLiteral("ℹ️ ") + setup->message(), now());
        emit changed();
      } else {
        th->messages.emplace_back(ChatRole::system, QStringLiteral("⚠️ ") + turnFailureText(e), now());
      }
    }
  }
  // The ending.
  if (!self) co_return;
  beat.stop();
  if (auto end = std::exchange(liveEnd.end, {})) end();
  t = store.find(threadId);
  if (!t) co_return;
  store.bump(*t);
  store.persist(*t);
  store.notifyThreads();
  if (t->isRoom && start.what != Start::none) {
    const QString who = sender.value_or(svc_.selfEmail().value_or(QString()));
    if (start.what == Start::order) {
      co_await _startAiOrder(threadId, start.body, start.targets, who);
    } else if (start.what == Start::query) {
      co_await _startAiQuery(threadId, start.body, who);
    } else {
      _setAiProposal(AiProposal{threadId, start.body, start.isOrder, start.targets, who, now()});
    }
  }
}

// ---- the turn judge ------------------------------------------------------------------------------

const TurnJudge& ChatAi::_turnJudge() {
  if (!turnJudge_) {
    bool ok = false;
    const QString text = loadAsset(QStringLiteral("turn_judge.md"), &ok);
    if (ok) {
      turnJudge_ = TurnJudge::parse(text);
    } else {
      log(QStringLiteral("§6bz-164 turn_judge.md 읽기 실패 — 분류 없이 진행: asset missing"));
      turnJudge_ = TurnJudge{};
    }
  }
  return *turnJudge_;
}

void ChatAi::_logTurnJudge(const QString& threadId, const TurnJudgment& j, bool reclassed,
                           std::optional<QString> correctedBy) {
  const auto dir = svc_.env().supportDir ? svc_.env().supportDir() : std::nullopt;
  if (!dir) return;
  nlohmann::ordered_json o;
  o["ts"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  o["thread"] = threadId.toStdString();
  const nlohmann::ordered_json judged = j.toJson();
  for (auto it = judged.begin(); it != judged.end(); ++it) o[it.key()] = *it;
  if (reclassed) o["reclass"] = "ai";
  if (correctedBy) o["reclass"] = correctedBy->toStdString();
  const QByteArray line = QByteArray::fromStdString(o.dump()) + '\n';
  if (!appendOwnerOnly(*dir + QStringLiteral("/turn_judge.jsonl"), line)) {
    log(QStringLiteral("turn_judge 기록 실패: ") + QString::fromLocal8Bit(std::strerror(errno)));
  }
}

QCoro::Task<void> ChatAi::reclassAsTask(QString threadId) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (store.isClient() || store.isGuestRoom(threadId)) {
    nlohmann::json body = nlohmann::json::object();
    body["op"] = std::string("task");
    body["why"] = std::string("owner");
    try {
      const QString method = QStringLiteral("POST");
      const QString path = QStringLiteral("/thread/model?id=") + threadId;
      co_await svc_.client().threadCall(threadId, method, path, body, std::nullopt);
    } catch (const std::exception& e) {
      if (self) failures_.failed(QStringLiteral("reclassAsTask /thread/model"), e);
    }
    if (self) store.notifyThreads();
    co_return;
  }
  ChatThread* t = store.find(threadId);
  if (!t || turnLedger_.contains(threadId)) co_return;
  ChatMessage* reply = nullptr;
  const ChatMessage* user = nullptr;
  for (auto it = t->messages.rbegin(); it != t->messages.rend(); ++it) {
    if (!reply && it->role == ChatRole::assistant) reply = &*it;
    if (!user && it->role == ChatRole::user) user = &*it;
  }
  if (!reply || !user) co_return;
  const QString text = user->text;
  const QStringList atts = user->attachments;
  TurnOptions o;
  o.sender = user->sender;
  o.quotes = user->quotes;
  o.kind = QStringLiteral("judge_redo");
  o.forceTask = true;
  reply->superseded = true;  // "mds": the reply was corrected
  store.bump(*t);
  store.persist(*t);
  _logTurnJudge(threadId, _turnJudge().judge(text, !atts.isEmpty()), false, QStringLiteral("owner"));
  const std::function<QCoro::Task<void>()> run = [this, threadId, text, atts, &o]() -> QCoro::Task<void> {
    co_await _runTurn(threadId, text, atts, o);
  };
  co_await _holdTicket(threadId, run);
}

}  // namespace torvane::app::chat
