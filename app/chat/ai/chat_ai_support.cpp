// Turn support: the user's stop, the rule-enforcement audit, the host routes' turns for other
// devices, and the parts' surroundings.
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

// Connects the chat AI to its surroundings: it answers stop, regenerate and model requests made
// for a thread, and builds the dependency sets that the engine, session, guide, collaboration and
// rule parts work with. Those sets lend members of this object and callbacks that capture it, so
// the parts depend on it staying alive. Calls from the room collaboration come back through short
// forwarders to the engines or to a normal turn. Memory checks, approvals and audit reads are
// likewise passed to the part that owns them.
std::optional<int> ChatAi::stopRuns(const QString& key) {
  if (const auto thread = threadOfCancelKey(key)) sessions_.markStopped(*thread);
  return stopThread(key);
}

// The caller argument only selects this overload. A missing thread yields a default result, while
// success is reported even when the inner overload returns at once because the thread is busy.
QCoro::Task<AiOpResult> ChatAi::regenerateInThread(QString threadId, RouteCaller) {
  if (!svc_.store().find(threadId)) co_return AiOpResult{};
  co_await regenerateInThread(threadId);
  co_return AiOpResult{true, std::nullopt};
}

// Maps the op word to a model change and waits for it to finish. A missing thread gives the
// default result.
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
    // Takes neither model nor reason, so both are ignored for this op.
    co_await reclassAsTask(threadId);
  } else {
    // An unknown op still has true in the first field; only the text tells it from a change that
    // was carried out.
    co_return AiOpResult{true, QStringLiteral("unknown op")};
  }
  co_return AiOpResult{true, std::nullopt};
}

void ChatAi::_postNote(const QString& threadId, const QString& text) { svc_.store().postNote(threadId, text, now()); }

// ---- the parts' surroundings -------------------------------------------------------------------

EngineRuns::Deps ChatAi::engineDeps() {
  // The clock and the log go in as callbacks, so the part uses this object's own now and log at
  // the time of each call.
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

EngineSessions::Deps ChatAi::sessionDeps() {
  // Takes engines_ where engineDeps takes runs_ and rules_: the sessions work on top of the
  // engines, not beside them.
  return EngineSessions::Deps{
      .store = svc_.store(),
      .engines = engines_,
      .prompts = prompts_,
      .env = env_,
      .log = [this](const QString& line) { log(line); },
      .modelFor = [](const ChatThread& t, const AiEngineSpec& row) { return modelFor(t, row); },
  };
}

MeetingGuide::Deps ChatAi::meetingGuideDeps() {
  // The support folder is looked up when the callback runs, not when this set is built.
  return MeetingGuide::Deps{
      .env = env_,
      .supportDir = [this] { return svc_.env().files().supportDir(); },
      .log = [this](const QString& line) { log(line); },
  };
}

RoomCollab::Deps ChatAi::collabDeps() {
  // Passes this object as side, the interface through which the collaboration reaches the
  // forwarders below.
  return RoomCollab::Deps{.svc = svc_, .env = env_, .live = live_, .prompts = prompts_, .side = *this};
}

// ---- what the room collaboration asks --------------------------------------------------------

QCoro::Task<AiResult> ChatAi::run(QString prompt, QString cancelKey, const RunOptions& opts) {
  // Not a coroutine itself: it hands on the engines' task, with opts passed along by reference.
  return engines_.run(std::move(prompt), std::move(cancelKey), opts);
}

QCoro::Task<AiResult> ChatAi::runRemote(QString prompt, QString cancelKey, const RunOptions& opts) {
  // Same hand-over as run, but to the engines' remoteCompute.
  return engines_.remoteCompute(std::move(prompt), std::move(cancelKey), opts);
}

QCoro::Task<std::optional<StreamedCall>> ChatAi::streamTurn(HttpCall call, QString cancelKey,
                                                            std::shared_ptr<StreamedTurn> read,
                                                            std::function<void()> progressed) {
  return engines_.streamTurn(std::move(call), std::move(cancelKey), std::move(read), std::move(progressed));
}

// Runs an order in a sub-room as a normal turn with no attachments, marked roomOrder and carrying
// the sender who gave it.
QCoro::Task<void> ChatAi::roomOrderTurn(QString subRoomId, QString text, std::optional<QString> sender) {
  TurnOptions o;
  o.roomOrder = true;
  o.sender = std::move(sender);
  co_await _runTurn(std::move(subRoomId), std::move(text), {}, o);
}

QCoro::Task<bool> ChatAi::hasLiveJob(QString threadId, int64_t since) {
  return bg_.hasLiveJob(std::move(threadId), since);
}

void ChatAi::noteChanged() { emit changed(); }
void ChatAi::noteProposalsChanged() { emit proposalsChanged(); }
void ChatAi::noteQueriesChanged() { emit aiQueriesChanged(); }

// ---- memory ------------------------------------------------------------------------------------

MemoryWatchdog& ChatAi::memoryWatch() {
  // Built and started on first use, so the two callers below need no set-up order. Later calls
  // return the same watchdog.
  if (!memoryWatch_) {
    memoryWatch_ = std::make_unique<MemoryWatchdog>([this](const QString& l) { log(l); }, [this] { emit changed(); },
                                                    env_.memory.available, env_.imageCache);
    memoryWatch_->start();
  }
  return *memoryWatch_;
}

std::optional<QString> ChatAi::lowMemoryNotice() { return memoryWatch().notice(); }

// Returns true only at the critical level; lower levels let the turn run. It just reports and
// logs, and holding the turn is up to the caller.
bool ChatAi::_memoryHoldsTurn() {
  if (memoryWatch().check() != MemoryLevel::critical) return false;
  const std::optional<qint64> a = memoryWatch().availableBytes();
  // Bytes are divided by 1048576 to give whole megabytes, so 536870912 is logged as 512. An
  // unknown amount is logged as a question mark.
  log(QStringLiteral("§7.5 저메모리 — AI 턴 보류(가용 ") + (a ? QString::number(*a / 1048576) : QStringLiteral("?")) +
      QStringLiteral("MB), 메시지는 그대로 보냄"));
  return true;
}

// ---- rule enforcement ------------------------------------------------------------------------

TurnRules::Deps ChatAi::ruleDeps() {
  // Apart from the store, values are fetched through callbacks at each use, so a later change of
  // guest mode, guard roots or the hook's curl is seen without rebuilding the rules part.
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

// Reports success whether or not the id still matches a waiting approval.
AiOpResult ChatAi::resolveApprovalLocal(const QString& id, bool ok) {
  rules_.resolveApproval(id, ok);
  return AiOpResult{true, std::nullopt};
}

QCoro::Task<void> ChatAi::setRuleEnforceMode(RuleEnforceMode mode) { co_await rules_.setMode(mode); }

// With a remote host set, the events come from that host's /audit route instead of the local log.
// A reply that is not an object throws, a missing events array gives an empty list, and entries of
// another type are dropped.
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

// Reads this device's own log without a remote branch. With no events the result is an empty
// array, not nullopt.
QCoro::Task<std::optional<ordered_json>> ChatAi::ruleAuditJson(int n) {
  ordered_json out = ordered_json::array();
  const std::vector<RuleAuditEvent> events = rules_.audit().recent(n);
  for (const RuleAuditEvent& e : events) out.push_back(e.toJson());
  co_return out;
}

// ---- what the chat screens ask ---------------------------------------------------------------

std::optional<QString> ChatAi::hostLoadLine() {
  // An empty status line becomes nullopt, so callers need only one test for having nothing to
  // show.
  const QString line = engines_.hostLoad().statusLine();
  return line.isEmpty() ? std::nullopt : std::optional<QString>(line);
}

// An id that matches no open ask is ignored without an error.
QCoro::Task<void> ChatAi::respondAiQueryAsk(QString qid, bool yes) {
  for (const AiQueryAsk& a : collab_.asks()) {
    if (a.qid != qid) continue;
    // Copied because the list of asks may change while the answer is awaited. The co_return right
    // after the await also keeps the loop from stepping on through that list.
    AiQueryAsk found = a;
    co_await collab_.respondAsk(std::move(found), yes);
    co_return;
  }
}

}  // namespace torvane::app::chat
