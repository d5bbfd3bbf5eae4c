// Turn support: the warm and resumed runs with their one cold retry, warm marks, the user's
// stop, the rule-enforcement audit, and the host routes' turns for other devices.
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

QCoro::Task<AiResult> ChatAi::_runRemoteOrLocal(QString threadId, QString prompt, std::optional<QString> cwd,
                                                std::optional<int64_t> warm, RunOptions::Progress onProgress,
                                                ToolFlags tools, std::optional<QString> session) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  const ChatThread* t = store.find(threadId);
  if (!t) throw std::runtime_error("thread is gone");
  // A new run: an earlier stop no longer counts.
  cancelled_.erase(threadId);
  RunOptions o;
  o.cwd = std::move(cwd);
  o.onProgress = std::move(onProgress);
  o.remoteKey = threadId;
  o.model = modelFor(*t, engineSpec());
  auto fullPrompt = [this, self, threadId, tools]() -> QCoro::Task<QString> {
    const ChatThread* th = self ? svc_.store().find(threadId) : nullptr;
    if (!th) throw std::runtime_error("thread is gone");
    PromptOptions po;
    po.aiOrderTool = tools.aiOrderTool;
    po.aiQueryTool = tools.aiQueryTool;
    po.canonTool = tools.canonTool;
    QString p = prompts_.build(*th, po);
    co_return p;
  };

  if (warm) {
    o.remoteWarm = true;
    bool cold = false;
    try {
      AiResult r = co_await engines_.run(prompt, threadId, o);
      co_return r;
    } catch (const RemoteColdRequired&) {
      cold = true;
    }
    if (!self || !cold) throw std::runtime_error("chat is gone");
    log(QStringLiteral("remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도"));
    warm_.erase(threadId);
    o.remoteWarm = false;
    const QString full = co_await fullPrompt();
    AiResult r = co_await engines_.run(full, threadId, o);
    co_return r;
  }
  if (!session) {
    AiResult r = co_await engines_.run(prompt, threadId, o);
    co_return r;
  }
  o.session = session;
  QString failure;
  try {
    AiResult r = co_await engines_.run(prompt, threadId, o);
    co_return r;
  } catch (const ChatSetupNeeded&) {
    throw;
  } catch (const ResidentMemoryLow&) {
    throw;
  } catch (const std::exception& e) {
    if (!self || cancelled_.count(threadId)) throw;
    failure = QString::fromUtf8(e.what());
  }
  log(QStringLiteral("runAi RESUME 실패 → 세션 버리고 전체 프롬프트로 콜드 재시도 (session=") + *session +
      QStringLiteral("): ") + failure);
  _dropSession(threadId);
  o.session.reset();
  const QString full = co_await fullPrompt();
  AiResult r = co_await engines_.run(full, threadId, o);
  co_return r;
}

QCoro::Task<std::optional<int64_t>> ChatAi::_tier2WarmSince(QString threadId) {
  QPointer<ChatAi> self(this);
  if (!svc_.store().settings().borrowedEngine) co_return std::nullopt;
  const AiEngineSpec row = engineSpec();
  if (row.baseUrlEnv) {
    // A local tool with a base-URL variable runs here against the host's proxy, not /compute.
    const std::optional<QString> program = co_await row.resolveExecutablePath(env_.engineEnv);
    if (!self || program) co_return std::nullopt;
  }
  const ChatThread* t = svc_.store().find(threadId);
  auto it = warm_.find(threadId);
  if (!t || it == warm_.end()) co_return std::nullopt;
  const WarmMark& w = it->second;
  if (w.count <= 0 || w.count > static_cast<int64_t>(t->messages.size())) co_return std::nullopt;
  const ChatMessage& at = t->messages[static_cast<size_t>(w.count - 1)];
  if (at.role != ChatRole::assistant || at.ts != w.lastTs || at.text != w.lastText) co_return std::nullopt;
  co_return w.count;
}

void ChatAi::_setWarmMark(const QString& threadId, int64_t count, const ChatMessage& last) {
  warm_[threadId] = WarmMark{count, last.ts, last.text};
}

std::optional<int> ChatAi::stopRuns(const QString& key) {
  if (const auto thread = threadOfCancelKey(key)) cancelled_.insert(*thread);
  return stopThread(key);
}

QCoro::Task<AiOpResult> ChatAi::regenerateInThread(QString threadId, RouteCaller) {
  if (!svc_.store().find(threadId)) co_return AiOpResult{};
  co_await regenerateInThread(threadId);
  co_return AiOpResult{true, std::nullopt};
}

QCoro::Task<AiOpResult> ChatAi::threadModel(QString threadId, QString op, QString model, std::optional<QString> why) {
  if (!svc_.store().find(threadId)) co_return AiOpResult{};
  const QString reason = why.value_or(QString());
  if (op == QLatin1String("set")) {
    co_await setThreadModel(threadId, model, reason);
  } else if (op == QLatin1String("up")) {
    co_await raiseThreadModel(threadId, reason);
  } else if (op == QLatin1String("down")) {
    co_await lowerThreadModel(threadId, reason);
  } else if (op == QLatin1String("switch")) {
    co_await switchModelNow(threadId, model, reason);
  } else if (op == QLatin1String("task")) {
    co_await reclassAsTask(threadId);
  } else {
    co_return AiOpResult{true, QStringLiteral("unknown op")};
  }
  co_return AiOpResult{true, std::nullopt};
}

void ChatAi::_postNote(const QString& threadId, const QString& text) {
  svc_.store().edit(
      threadId, [&](ChatThread& t) { t.messages.emplace_back(ChatRole::system, text, now()); }, kNewRevision);
}

// ---- the parts' surroundings -------------------------------------------------------------------

EngineRuns::Deps ChatAi::engineDeps() {
  return EngineRuns::Deps{
      .svc = svc_,
      .env = env_,
      .runs = runs_,
      .rules = rules_,
      .prompts = prompts_,
      .now = [this] { return now(); },
      .log = [this](const QString& line) { log(line); },
      .modelFor = [](const ChatThread& t, const AiEngineSpec& row) { return modelFor(t, row); },
  };
}

RoomCollab::Deps ChatAi::collabDeps() {
  return RoomCollab::Deps{
      .svc = svc_,
      .env = env_,
      .live = live_,
      .ledger = turnLedger_,
      .prompts = prompts_,
      .now = [this] { return now(); },
      .log = [this](const QString& line) { log(line); },
      .run = [this](QString prompt, QString key,
                    const RunOptions& o) { return engines_.run(std::move(prompt), std::move(key), o); },
      .runRemote = [this](QString prompt, QString key,
                          const RunOptions& o) { return engines_.remoteCompute(std::move(prompt), std::move(key), o); },
      .streamTurn =
          [this](HttpCall call, QString key, std::shared_ptr<StreamedTurn> read, std::function<void()> progressed) {
            return engines_.streamTurn(std::move(call), std::move(key), std::move(read), std::move(progressed));
          },
      .engine = [this]() -> const AiEngineSpec& { return engineSpec(); },
      .roomOrderTurn = [this](QString subRoomId, QString text, std::optional<QString> sender) -> QCoro::Task<void> {
        TurnOptions o;
        o.roomOrder = true;
        o.sender = std::move(sender);
        co_await _runTurn(std::move(subRoomId), std::move(text), {}, o);
      },
      .finishTurn = [this](const QString& threadId) { _finishTurn(threadId); },
      .hasLiveJob = [this](QString threadId, int64_t since) { return bg_.hasLiveJob(std::move(threadId), since); },
      .setupNeeded = [this] { return setupHint_.has_value(); },
      .setupFailed = [this](const QString& message) { setupHint_ = message; },
      .changed = [this] { emit changed(); },
      .proposalsChanged = [this] { emit proposalsChanged(); },
      .queriesChanged = [this] { emit aiQueriesChanged(); },
  };
}

// ---- memory ------------------------------------------------------------------------------------

MemoryWatchdog& ChatAi::memoryWatch() {
  if (!memoryWatch_) {
    memoryWatch_ = std::make_unique<MemoryWatchdog>([this](const QString& l) { log(l); }, [this] { emit changed(); },
                                                    env_.memory.available, env_.imageCache);
    memoryWatch_->start();
  }
  return *memoryWatch_;
}

std::optional<QString> ChatAi::lowMemoryNotice() { return memoryWatch().notice(); }

bool ChatAi::_memoryHoldsTurn() {
  if (memoryWatch().check() != MemoryLevel::critical) return false;
  const std::optional<qint64> a = memoryWatch().availableBytes();
  log(QStringLiteral("§7.5 저메모리 — AI 턴 보류(가용 ") + (a ? QString::number(*a / 1048576) : QStringLiteral("?")) +
      QStringLiteral("MB), 메시지는 그대로 보냄"));
  return true;
}

// ---- rule enforcement ------------------------------------------------------------------------

TurnRules::Deps ChatAi::ruleDeps() {
  return TurnRules::Deps{
      .store = svc_.store(),
      .guestMode = [this] { return svc_.guestMode(); },
      .guardRoots = [this] { return env_.guardRoots ? env_.guardRoots() : QStringList{}; },
      .myAiFolder = [this] { return _myAiFolder(); },
      .loadAsset = [this](const QString& rel, bool* ok) { return loadAsset(rel, ok); },
      .hookCurl = [this] { return env_.hookCurl; },
      .now = [this] { return now(); },
      .log = [this](const QString& line) { log(line); },
      .modeChanged = [this] { emit changed(); },
  };
}

AiOpResult ChatAi::resolveApprovalLocal(const QString& id, bool ok) {
  rules_.resolveApproval(id, ok);
  return AiOpResult{true, std::nullopt};
}

QCoro::Task<void> ChatAi::setRuleEnforceMode(RuleEnforceMode mode) { co_await rules_.setMode(mode); }

QCoro::Task<std::vector<RuleAuditEvent>> ChatAi::ruleAuditRecent() {
  const ChatSettings& s = svc_.store().settings();
  if (!s.remoteHost && !s.remoteHostVid) co_return rules_.audit().recent(300);
  const json r = co_await svc_.client().remoteCall(QStringLiteral("GET"), QStringLiteral("/audit?n=300"), std::nullopt,
                                                   15);
  std::vector<RuleAuditEvent> out;
  if (!r.is_object()) throw std::runtime_error("bad /audit reply");
  if (auto it = r.find("events"); it != r.end() && it->is_array()) {
    for (const json& e : *it) {
      if (e.is_object()) out.push_back(RuleAuditEvent::fromJson(e));
    }
  }
  co_return out;
}

QCoro::Task<std::optional<ordered_json>> ChatAi::ruleAuditJson(int n) {
  ordered_json out = ordered_json::array();
  const std::vector<RuleAuditEvent> events = rules_.audit().recent(n);
  for (const RuleAuditEvent& e : events) out.push_back(e.toJson());
  co_return out;
}

}  // namespace torvane::app::chat
