// Turns on warm engines: whether a thread's turn can run on its resident engine, the resident
// turn with its fallbacks to the one-shot run, the ban of an engine kind whose fresh residents
// keep failing, and the turns this device serves to borrowing devices.
#include "app/chat/ai/engine_runs.h"

#include <QElapsedTimer>

#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/run_registry.h"
#include "app/chat/ai/turn_rules.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/chat_service.h"
#include "app/chat/engines/progress_coalescer.h"

namespace torvane::app::chat {

namespace {

// The parameter is a copy, so replacing in place leaves the caller's string alone. It keeps engine
// text that spans several lines within one log line.
QString oneLine(QString s) { return s.replace(QLatin1Char('\n'), QLatin1Char(' ')); }

// Keeps what the engine had written before the stop and puts the marker after a blank line: "
// ab\n" becomes "ab", an empty line, then the marker. Text of nothing but whitespace counts as no
// reply, leaving the marker alone.
QString stoppedReply(const QString& soFar) {
  const QString kept = soFar.trimmed();
  return kept.isEmpty() ? QStringLiteral("⏹ 중단됨") : kept + QStringLiteral("\n\n⏹ 중단됨");
}

// Only the Codex protocol takes the folder and model here; startResident gives the other modes
// their model on the command line. Any mode without its own case, ResidentMode::none included,
// speaks the Claude protocol.
std::unique_ptr<ResidentProtocol> protocolFor(ResidentMode mode, const std::optional<QString>& cwd,
                                              const std::optional<QString>& model) {
  switch (mode) {
    case ResidentMode::codexAppServer: return std::make_unique<CodexAppServerProtocol>(cwd, model);
    case ResidentMode::agyStreamJson: return std::make_unique<AgyResidentProtocol>();
    default: return std::make_unique<ClaudeResidentProtocol>();
  }
}

// The same stored message: role, stamp and text.
bool sameMessage(const ChatMessage& a, const ChatMessage& b) {
  // The stamp alone would miss a message whose text was changed in place, so the text is compared
  // too.
  return a.role == b.role && a.ts == b.ts && a.text == b.text;
}

// The log line of a resident turn that ran.
QString residentDoneLine(bool cold, qint64 ms, ResidentEngine& engine, AiStreamParser& p, qsizetype replyLen,
                         int pool) {
  QString line = QStringLiteral("runAi RESIDENT %1 done %2ms alive=%3 result=%4 replyLen=%5 actions=%6 turns=%7 pool=%8")
                     .arg(cold ? QStringLiteral("cold") : QStringLiteral("warm"))
                     .arg(ms)
                     .arg(engine.alive() ? QStringLiteral("true") : QStringLiteral("false"))
                     .arg(p.done() ? QStringLiteral("true") : QStringLiteral("false"))
                     .arg(replyLen)
                     .arg(p.actions().size())
                     .arg(engine.turns())
                     .arg(pool);
  // Token counts are added only when the parser has an input count; a missing cached count is then
  // shown as 0.
  if (p.inputTokens()) {
    line += QStringLiteral(" in=%1 cached=%2").arg(*p.inputTokens()).arg(p.cachedInputTokens().value_or(0));
  }
  return line;
}

// Why a resident turn failed, for the log: the Codex turn's failure, else the exit and stderr.
QString residentFailLine(const std::optional<int>& exit, const QString& err, const std::optional<QString>& codexError) {
  QString line = QStringLiteral("resident: 턴 실패");
  if (codexError) {
    line += QStringLiteral(" codexTurnFailure=") + oneLine(*codexError);
  } else {
    // A Codex failure text replaces the exit and stderr details. Without one, an engine that has
    // no exit value is logged as "null", which keeps it apart from an exit of 0.
    line += QStringLiteral(" exit=") + (exit ? QString::number(*exit) : QStringLiteral("null")) +
            QStringLiteral(" errLen=") + QString::number(err.size());
    if (!err.isEmpty()) line += QStringLiteral(" err=\"") + oneLine(err) + QLatin1Char('"');
  }
  return line;
}

}  // namespace

ResidentPool& EngineRuns::residents() {
  // Made on the first call, so even a lookup through residents() creates the pool; hasResidents()
  // asks without creating it.
  if (!residents_) residents_ = std::make_unique<ResidentPool>([this](const QString& l) { log(l); }, deps_.env.memory);
  return *residents_;
}

KillTree EngineRuns::killTree() {
  return [](CliProcess& p) { p.stop(); };
}

// ---- the ban -----------------------------------------------------------------------------------

void EngineRuns::residentFailed(AiEngineKind kind) {
  // The map starts a kind at 0, so its first failure only counts and its second sets the ban: at
  // now() = 1000 the ban lasts until 1600. The count is cleared by a finished turn in runResident
  // or when residentBanned sees the ban has run out, so only failures with neither in between add
  // up.
  const int count = ++residentColdFails_[kind];
  if (count >= 2) {
    residentBanUntil_[kind] = now() + 600;
    log(QStringLiteral("resident: ") + toString(kind) +
        QStringLiteral(" 콜드 연속 %1회 실패 → 10분간 종전 경로").arg(count));
  }
}

// Not a pure query: the first call at or after the end of the ban erases both the ban and the
// failure count. The kind then starts afresh and needs two new failures to be banned again.
bool EngineRuns::residentBanned(AiEngineKind kind) {
  auto it = residentBanUntil_.find(kind);
  if (it == residentBanUntil_.end()) return false;
  if (now() < it->second) return true;
  residentBanUntil_.erase(it);
  residentColdFails_.erase(kind);
  return false;
}

QStringList EngineRuns::noExecArgs(const AiEngineSpec& row) const {
  QStringList out;
  // Two separate restrictions for guest mode: the no-exec arguments depend on the host's setting,
  // while the host-settings-only arguments below are added whichever way it is set. Outside guest
  // mode the list stays empty.
  if (deps_.svc.guestMode() && !deps_.svc.store().settings().publicHostAllowExec) out = row.noExecArgv();
  if (deps_.svc.guestMode()) out += row.hostSettingsOnlyArgv();
  return out;
}

// ---- planning ----------------------------------------------------------------------------------

QCoro::Task<std::optional<ResidentPlan>> EngineRuns::planResident(QString threadId, std::optional<QString> cwd) {
  // life_ dies with this object, so an expired `alive` after a co_await means `this` and its
  // members must not be touched. The coroutines here that go on using members after a suspension
  // test it first; a new co_await needs the same test.
  const std::weak_ptr<int> alive = life_;
  // A copy, since engineSpec() returns a reference and the row is used across several suspensions.
  const AiEngineSpec row = engineSpec();
  // Set before the early returns, so the folder is recorded for a turn that ends up as a one-shot
  // run too.
  deps_.rules.setLastTurnCwd(cwd);
  if (!deps_.env.residentEngines || !row.canResident() || residentBanned(row.kind)) co_return std::nullopt;
  const ChatThread* t = deps_.svc.store().find(threadId);
  if (!t) co_return std::nullopt;
  const bool dev = t->isRoom && t->folder && !t->folder->isEmpty();
  deps_.prompts.harness(dev, dev ? t->folder : std::nullopt, t->isRoom, std::nullopt, false, t);
  const ChatSettings& settings = deps_.svc.store().settings();
  QString hostPart;
  QMap<QString, QString> env;
  // A borrowed engine reaches the AI host through its base URL variable, so an engine without one,
  // a program that can't be found or a host without an address leaves the turn to the one-shot
  // run. The host also goes into the signature below: a changed address makes the warm engine
  // unfit for reuse.
  if (settings.borrowedEngine) {
    if (!row.baseUrlEnv) co_return std::nullopt;
    const std::optional<QString> program = co_await row.resolveExecutablePath(deps_.env.engineEnv);
    if (alive.expired() || !program) co_return std::nullopt;
    const std::optional<QString> host = deps_.svc.client().resolveHostAddress();
    if (!host || host->isEmpty()) co_return std::nullopt;
    hostPart = ChatHostClient::authority(*host);
    env.insert(*row.baseUrlEnv, QStringLiteral("http://") + hostPart);
    if (row.apiKeyEnv) env.insert(*row.apiKeyEnv, deps_.env.borrowedInferenceKey);
  }
  QStringList hookArgs;
  // With a borrowed engine no hook is installed; hookArgs stays empty, which also leaves the
  // signature's hook part empty and plan.hooked false.
  if (!settings.borrowedEngine) hookArgs = co_await deps_.rules.installHook(row, threadId);
  if (alive.expired()) co_return std::nullopt;
  const AppLogFn logFn = [this](const QString& l) { log(l); };
  if (row.kind == AiEngineKind::codex) co_await ensureCodexRules(logFn, deps_.env.engineEnv);
  // The thread is looked up again because it may have been removed, or the store's data moved,
  // during the awaits above; the earlier pointer must not be used past this point.
  if (alive.expired() || !(t = deps_.svc.store().find(threadId))) co_return std::nullopt;

  ResidentPlan plan;
  plan.mode = row.residentMode();
  switch (plan.mode) {
    case ResidentMode::codexAppServer:
      // Only the program name is taken from the configured command line; its other arguments are
      // replaced by those of the app server. value(0) gives an empty string for an empty list,
      // where an index would be out of range.
      plan.argv = {row.argv.value(0), QStringLiteral("app-server"), QStringLiteral("--stdio")};
      break;
    case ResidentMode::agyStreamJson:
      plan.argv = row.argv + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")};
      break;
    default:
      plan.argv = row.argv + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")} +
                  noExecArgs(row) + hookArgs;
      break;
  }
  // startResident picks the engine's working folder by the same rule. The two must stay in step,
  // or the signature would name a folder the process does not run in.
  const QString folder = (deps_.svc.guestMode() ? deps_.rules.lastTurnCwd() : cwd).value_or(QString());
  const QString hookPart = hookArgs.isEmpty() ? QString() : deps_.rules.approvalHookPart(threadId);
  // Holds what is fixed when the process starts, so a difference calls for a new process. The last
  // three parts are present even when empty, and the U+0001 separator keeps {"ab", "c"} apart from
  // {"a", "bc"}. The model is left out on purpose: runResident switches it on the living engine.
  plan.signature = (plan.argv + QStringList{folder, hostPart, hookPart}).join(QChar(0x0001));
  plan.hooked = !hookArgs.isEmpty();
  plan.env = env;
  plan.model = deps_.modelFor(*t, row);

  if (std::shared_ptr<ResidentEngine> e = residents()[threadId]) {
    QString reason;
    // The engine holds the conversation up to its n-th message. With n = 4 the thread must have at
    // least 4 messages and messages[3] must equal lastMessageSeen; later messages are simply new
    // to the engine. A removed or edited message at that point means its context no longer matches
    // the thread.
    const auto n = e->messagesSeen;
    if (e->busy()) {
      reason = QStringLiteral("이미 턴 진행 중");
    } else if (e->signature() != plan.signature) {
      reason = QStringLiteral("설정(argv·cwd·훅) 변경");
    } else if (n == 0 || static_cast<int64_t>(t->messages.size()) < n || !e->lastMessageSeen ||
               !sameMessage(t->messages[static_cast<size_t>(n - 1)], *e->lastMessageSeen)) {
      reason = QStringLiteral("대화 문맥 불일치");
    }
    if (reason.isEmpty()) {
      // Set only when no reason against reuse was found. An empty plan.engine makes runResident
      // start a new one, and its prompt must then carry the whole conversation.
      plan.engine = e;
    } else {
      log(QStringLiteral("resident: 스레드 ") + threadId + QStringLiteral(" 콜드 재기동 — ") + reason);
      const KillTree kt = killTree();
      co_await residents().drop(threadId, kt, e->busy());
    }
  }
  co_return plan;
}

// ---- the resident turn -------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<ResidentEngine>> EngineRuns::startResident(QString threadId, ResidentPlan plan,
                                                                       std::optional<QString> cwd, AiEngineSpec row) {
  const std::weak_ptr<int> alive = life_;
  // Memory is checked before anything is started. A refusal throws and so ends the turn, unlike a
  // failed start, which returns no engine and lets runResident go on with a one-shot run.
  if (const std::optional<QString> refusal = residents().admit(killTree())) {
    log(QStringLiteral("resident: 메모리 부족으로 기동 거절"));
    // Suspends once before throwing, so the refusal does not come back within the caller's own
    // call. Only the local text is used afterwards.
    co_await NextLoopTurn{};
    throw ResidentMemoryLow(refusal->toStdString());
  }
  const std::optional<QString> dir = deps_.svc.guestMode() ? deps_.rules.lastTurnCwd() : cwd;
  QStringList line = plan.argv;
  // Codex gets its model through protocolFor instead. The argument is added here and not in
  // planResident so that it stays out of the signature.
  if (plan.model && plan.mode != ResidentMode::codexAppServer) line += {QStringLiteral("--model"), *plan.model};
  const QMap<QString, QString> extraEnv = plan.env;
  // Captures copies along with `alive`, so a call made after this object is gone throws before it
  // reaches spawnEngine.
  ResidentEngine::Spawn spawn = [this, alive, row, line, extraEnv,
                                 dir](CliProcess::LineHandler onLine) -> QCoro::Task<std::unique_ptr<CliProcess>> {
    if (alive.expired()) throw std::runtime_error("chat is gone");
    co_return co_await spawnEngine(row, line, extraEnv, dir, std::move(onLine));
  };
  std::shared_ptr<ResidentEngine> engine;
  // The error is kept as text and handled after the try block, because the `alive` test has to
  // come before the log call, which uses this object.
  std::optional<QString> startError;
  try {
    const ResidentEngine::Log logFn = [this](const QString& l) { log(l); };
    std::unique_ptr<ResidentProtocol> proto = protocolFor(plan.mode, dir, plan.model);
    engine = co_await ResidentEngine::start(plan.signature, logFn, spawn, threadId, std::move(proto));
  } catch (const std::exception& e) {
    startError = QString::fromUtf8(e.what());
  }
  if (alive.expired()) throw std::runtime_error("chat is gone");
  if (startError) {
    log(QStringLiteral("resident: 기동 실패 → 콜드 runAi (") + *startError + QLatin1Char(')'));
    // An empty pointer sends the caller to the one-shot run. A start that fails this way is not
    // counted by residentFailed; only a cold engine that started and then left its turn unfinished
    // is.
    co_return std::shared_ptr<ResidentEngine>{};
  }
  // Remembered so that a later turn can tell in runResident whether the engine has to switch
  // models.
  engine->model = plan.model;
  residents().put(engine, killTree());
  co_return engine;
}

// The parser stays owned by the caller, whose frame must outlive this call. An exception from the
// turn is returned as text, so the last progress is flushed and the process released on failure as
// well. `trimmed` affects only the progress text: thread turns pass true, turns for other devices
// false.
QCoro::Task<std::optional<QString>> EngineRuns::residentTurn(std::shared_ptr<ResidentEngine> engine, QString prompt,
                                                             AiStreamParser* p, QString key,
                                                             RunOptions::Progress onProgress, bool trimmed,
                                                             bool gateHeld) {
  const std::weak_ptr<int> alive = life_;
  ProgressCoalescer progress([onProgress](const QString& reply, const QList<torvane::app::AiAction>& steps) {
    if (onProgress) onProgress(reply, toChatActions(steps));
  });
  CliProcess* proc = engine->process();
  // While held under the key, the process can be found by whoever stops that turn; the matching
  // release below must use the same key and process.
  deps_.runs.hold(key, proc);
  std::optional<QString> turnError;
  try {
    // `progress` is captured by reference, which holds because this coroutine waits for the turn
    // to end before leaving the scope that owns it.
    std::function<QCoro::Task<void>()> turn = [engine, prompt, p, &progress, trimmed]() -> QCoro::Task<void> {
      const ResidentEngine::OnChange changed = [p, &progress, trimmed] {
        progress.push(trimmed ? p->replySoFar().trimmed() : p->replySoFar(), p->actions());
      };
      co_await engine->runTurn(prompt, p, changed);
    };
    // A caller that already has a slot must not ask the gate for another: with every slot taken by
    // such turns, each would wait for a slot that none of them gives back.
    if (gateHeld) {
      co_await turn();
    } else {
      co_await hostLoad().gate.run<void>(std::move(turn));
    }
  } catch (const std::exception& e) {
    turnError = QString::fromUtf8(e.what());
  }
  // Delivers progress the coalescer still holds, so the last change is shown before the result is
  // returned.
  progress.flush();
  if (alive.expired()) co_return QStringLiteral("chat is gone");
  deps_.runs.release(key, proc);
  co_return turnError;
}

// Runs on the planned engine, or on a new one when there is none or its model could not be
// switched. A turn that comes back unfinished is repeated as a one-shot run. When plan.engine is
// empty the prompt must already be the whole conversation, since it is handed unchanged to a fresh
// process.
QCoro::Task<AiResult> EngineRuns::runResident(QString threadId, ResidentPlan plan, QString prompt,
                                              std::optional<QString> cwd, RunOptions::Progress onProgress) {
  const std::weak_ptr<int> alive = life_;
  const AiEngineSpec row = engineSpec();
  std::shared_ptr<ResidentEngine> engine = plan.engine;
  RunOptions oneShot;
  oneShot.cwd = cwd;
  oneShot.onProgress = onProgress;
  oneShot.model = plan.model;
  // Rebuilds the prompt from the stored thread, for when a warm engine is lost and its successor
  // knows nothing of the conversation. `alive` is tested before the store is touched, and a
  // removed thread throws.
  auto wholePrompt = [this, alive, threadId]() -> QCoro::Task<QString> {
    const ChatThread* t = !alive.expired() ? deps_.svc.store().find(threadId) : nullptr;
    if (!t) throw std::runtime_error("thread is gone");
    const PromptOptions defaults;
    QString p = deps_.prompts.build(*t, defaults);
    co_return p;
  };
  // A plan without a model leaves the engine on the one it has. If the switch fails, the engine
  // has been dropped, so the turn goes on as a cold one with the whole prompt.
  if (engine && plan.model && engine->model != plan.model) {
    const bool kept = co_await _switchResidentModel(engine, threadId, *plan.model);
    if (!kept) {
      engine.reset();
      prompt = co_await wholePrompt();
    }
  }
  // Taken after the model switch, so a turn that lost its warm engine there counts as cold: its
  // prompt is already whole, and a failure counts toward the ban.
  const bool cold = !engine;
  if (cold) {
    engine = co_await startResident(threadId, plan, cwd, row);
    if (!engine) {
      AiResult r = co_await runAi(prompt, threadId, oneShot);
      co_return r;
    }
  }

  std::unique_ptr<AiStreamParser> parser = row.newResidentParser();
  AiStreamParser* p = parser.get();
  QElapsedTimer clock;
  clock.start();
  const std::optional<QString> turnError = co_await residentTurn(engine, prompt, p, threadId, onProgress, true);
  if (alive.expired()) throw std::runtime_error("chat is gone");
  // Done before the error is looked at, so no approval request of this thread outlives its turn,
  // however the turn ended.
  if (plan.hooked) deps_.rules.cancelApprovals(threadId);
  // An exception ends the turn here. The one-shot fallback below is for a turn that returned
  // without the parser reaching its end.
  if (turnError) throw std::runtime_error(turnError->toStdString());

  const QString soFar = p->replySoFar().trimmed();
  log(residentDoneLine(cold, clock.elapsed(), *engine, *p, soFar.size(), residents().length()));
  AiResult r;
  r.actions = toChatActions(p->actions());
  r.model = p->model();
  const KillTree kt = killTree();
  // Asked before done(), so a stop wins even over a turn that finished at the same moment. The
  // engine is dropped, and the stop does not count as a failure of its kind.
  if (deps_.runs.takeStop(threadId)) {
    co_await residents().drop(threadId, kt, true);
    r.reply = stoppedReply(soFar);
    r.stopped = true;
    co_return r;
  }
  if (p->done()) {
    // Any finished turn, warm or cold, clears the count, so a failure before it and one after it
    // do not add up to a ban.
    residentColdFails_.erase(row.kind);
    r.reply = _residentReply(row, *p, soFar);
    co_return r;
  }
  co_await _dropFailedResident(threadId, engine, p, cold, row.kind);
  QString again = prompt;
  // A cold turn's prompt is whole already. A warm turn's relied on what the engine remembered,
  // which a one-shot process does not have.
  if (!cold) again = co_await wholePrompt();
  AiResult fallback = co_await runAi(again, threadId, oneShot);
  co_return fallback;
}

// The kept engine on the thread's model; false when it could not switch and was dropped.
QCoro::Task<bool> EngineRuns::_switchResidentModel(std::shared_ptr<ResidentEngine> engine, QString threadId,
                                                   QString model) {
  const std::weak_ptr<int> alive = life_;
  const bool switched = co_await engine->setModel(model);
  if (alive.expired()) throw std::runtime_error("chat is gone");
  // On failure the engine is dropped, so the next turn does not find one on the wrong model; the
  // caller must let go of its own pointer too.
  if (switched) co_return true;
  const KillTree kt = killTree();
  co_await residents().drop(threadId, kt, false);
  co_return false;
}

// A finished turn's reply: an empty one shows Codex's refusal, else that it was empty.
QString EngineRuns::_residentReply(const AiEngineSpec& row, const AiStreamParser& p, const QString& soFar) const {
  // Null for the other engines' parsers. Reply text comes first: a Codex error is shown only when
  // nothing was written.
  const auto* codexParser = dynamic_cast<const CodexAppServerParser*>(&p);
  if (!soFar.isEmpty()) return soFar;
  if (codexParser && codexParser->turnError()) {
    log(QStringLiteral("resident: codex 턴 거절 ") + oneLine(*codexParser->turnError()));
    return QStringLiteral("⚠️ ") + row.label + QStringLiteral(" 오류: ") + *codexParser->turnError();
  }
  return QStringLiteral("(빈 응답)");
}

// A turn the engine did not finish: the engine is dropped (a cold one counts as failed) and the
// turn goes to a one-shot run.
QCoro::Task<void> EngineRuns::_dropFailedResident(QString threadId, std::shared_ptr<ResidentEngine> engine,
                                                  const AiStreamParser* p, bool cold, AiEngineKind kind) {
  const std::weak_ptr<int> alive = life_;
  const auto* codexParser = dynamic_cast<const CodexAppServerParser*>(p);
  // Exit value and stderr are read before the drop, which may stop the process and so change what
  // they say.
  const std::optional<int> exit = engine->exitValue();
  const QString err = engine->stderrText();
  const std::optional<QString> codexError = codexParser ? codexParser->turnError() : std::nullopt;
  const KillTree kt = killTree();
  co_await residents().drop(threadId, kt, true);
  if (alive.expired()) throw std::runtime_error("chat is gone");
  // A warm engine's failure is not counted: the ban is meant for kinds whose fresh engines can't
  // get through a first turn.
  if (cold) residentFailed(kind);
  log(residentFailLine(exit, err, codexError) + QStringLiteral(" → 종전 runAi로 재시도"));
}

// ---- turns served to other devices -------------------------------------------------------------

QCoro::Task<AiResult> EngineRuns::oneShotForHost(QString prompt, QString cancelKey, RunOptions::Progress onProgress,
                                                 bool gateHeld) {
  // One-shot runs for other devices pass the same memory gate and turn gate as residents.
  if (const std::optional<QString> refusal = residents().admit(killTree())) {
    log(QStringLiteral("guestCompute: 메모리 부족으로 실행 거절"));
    co_await NextLoopTurn{};
    throw ResidentMemoryLow(refusal->toStdString());
  }
  RunOptions o;
  o.chatOnly = true;
  o.onProgress = std::move(onProgress);
  // `o` is captured by reference and lives in this frame, which waits for the action on both paths
  // below.
  std::function<QCoro::Task<AiResult>()> action = [this, prompt, cancelKey, &o]() -> QCoro::Task<AiResult> {
    AiResult r = co_await run(prompt, cancelKey, o);
    co_return r;
  };
  // With a slot already held the action runs directly; going through the gate again could wait on
  // the caller's own slot.
  if (gateHeld) {
    AiResult r = co_await action();
    co_return r;
  }
  AiResult r = co_await hostLoad().gate.run<AiResult>(std::move(action));
  co_return r;
}

QCoro::Task<std::shared_ptr<ResidentEngine>> EngineRuns::startGuestResident(QString residentKey, AiEngineSpec row,
                                                                            QStringList line, QString signature) {
  const std::weak_ptr<int> alive = life_;
  // A new engine only where the pool has room: the oldest idle one is closed first.
  co_await residents().makeRoom(killTree());
  if (alive.expired()) throw std::runtime_error("chat is gone");
  ResidentEngine::Spawn spawn = [this, alive, row,
                                 line](CliProcess::LineHandler onLine) -> QCoro::Task<std::unique_ptr<CliProcess>> {
    if (alive.expired()) throw std::runtime_error("chat is gone");
    // An engine for another device starts with no extra environment and no folder, which is why
    // its signature is the command line alone.
    const QMap<QString, QString> noEnv;
    const std::optional<QString> noDir;
    co_return co_await spawnEngine(row, line, noEnv, noDir, std::move(onLine));
  };
  std::shared_ptr<ResidentEngine> engine;
  std::optional<QString> startError;
  try {
    const ResidentEngine::Log logFn = [this](const QString& l) { log(l); };
    // Fixed to Claude because runGuestCompute has turned away the other kinds before it gets here.
    std::unique_ptr<ResidentProtocol> proto = std::make_unique<ClaudeResidentProtocol>();
    engine = co_await ResidentEngine::start(signature, logFn, spawn, residentKey, std::move(proto));
  } catch (const std::exception& e) {
    startError = QString::fromUtf8(e.what());
  }
  if (alive.expired()) throw std::runtime_error("chat is gone");
  if (startError) {
    log(QStringLiteral("guestCompute: 기동 실패 → 일회성 경로 (") + *startError + QLatin1Char(')'));
    co_return std::shared_ptr<ResidentEngine>{};
  }
  residents().put(engine, killTree());
  co_return engine;
}

// `warm` asks for an engine that is already running under residentKey. If there is none fit for
// use, the call throws RemoteColdRequired and neither starts an engine nor falls back to a
// one-shot run. A call that is not warm may do both, after the memory check.
QCoro::Task<AiResult> EngineRuns::runGuestCompute(QString prompt, std::optional<int64_t>, QString cancelKey,
                                                  QString residentKey, RunOptions::Progress onProgress, bool warm,
                                                  bool gateHeld) {
  const std::weak_ptr<int> alive = life_;
  const AiEngineSpec row = engineSpec();
  const bool borrowed = deps_.svc.store().settings().borrowedEngine;
  if (!deps_.env.residentEngines || row.kind != AiEngineKind::claude || residentBanned(row.kind) || borrowed) {
    if (warm) {
      co_await NextLoopTurn{};
      throw RemoteColdRequired();
    }
    AiResult r = co_await oneShotForHost(prompt, cancelKey, onProgress, gateHeld);
    co_return r;
  }
  // A chat-only turn never gets the full command line.
  const std::optional<QStringList> base = row.baseArgv(true);
  // An engine without a chat-only command line is refused outright, not run with its full one.
  if (!base) {
    co_await NextLoopTurn{};
    throw ChatSetupNeeded(row.chatOnlyRefusal());
  }
  const QStringList line = *base + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")};
  const QString signature = line.join(QLatin1Char('|'));
  std::shared_ptr<ResidentEngine> engine = residents()[residentKey];
  // A busy engine is replaced, not waited for. For a warm call the drop leads to
  // RemoteColdRequired just below.
  if (engine && (engine->signature() != signature || engine->busy())) {
    const KillTree kt = killTree();
    co_await residents().drop(residentKey, kt, engine->busy());
    if (alive.expired()) throw std::runtime_error("chat is gone");
    engine.reset();
  }
  if (!engine) {
    std::optional<QString> refusal;
    // A warm call without an engine fails in any case, so the memory gate is not asked for it.
    // That leaves `refusal` empty, which is why `warm` must be tested first below.
    if (!warm) refusal = residents().admit(killTree());
    if (warm || refusal) {
      co_await NextLoopTurn{};
      if (warm) throw RemoteColdRequired();
      throw ResidentMemoryLow(refusal->toStdString());
    }
    engine = co_await startGuestResident(residentKey, row, line, signature);
    if (!engine) {
      AiResult r = co_await oneShotForHost(prompt, cancelKey, onProgress, gateHeld);
      co_return r;
    }
  }
  std::unique_ptr<AiStreamParser> parser = row.newParser();
  AiStreamParser* p = parser.get();
  // Two keys are in play: the pool knows the engine by residentKey, while the running process is
  // held under cancelKey, the one a stop names.
  const std::optional<QString> turnError = co_await residentTurn(engine, prompt, p, cancelKey, onProgress, false,
                                                                 gateHeld);
  if (alive.expired()) throw std::runtime_error("chat is gone");
  // Taken before the error and the result are looked at, so the stop mark is used up however this
  // turn ended and can't hit a later turn under the same key.
  const bool stopped = deps_.runs.takeStop(cancelKey);
  if (turnError) throw std::runtime_error(turnError->toStdString());
  if (p->done() && !stopped) {
    log(QStringLiteral("guestCompute %1 done key=%2 replyLen=%3 pool=%4")
            .arg(warm ? QStringLiteral("warm") : QStringLiteral("cold"), residentKey)
            .arg(p->replySoFar().size())
            .arg(residents().length()));
    AiResult r;
    // The text goes out untrimmed, matching the progress sent during the turn; only a truly empty
    // reply gets the placeholder.
    r.reply = p->replySoFar().isEmpty() ? QStringLiteral("(빈 응답)") : p->replySoFar();
    r.actions = toChatActions(p->actions());
    co_return r;
  }
  // Both a stopped turn and one the engine left unfinished end here: the engine is dropped and the
  // partial reply is not returned.
  const KillTree kt = killTree();
  co_await residents().drop(residentKey, kt, true);
  log(QStringLiteral("guestCompute: 턴 중 엔진 종료 → cold_required"));
  throw RemoteColdRequired();
}

QCoro::Task<HostTurnResult> EngineRuns::runHostTurn(HostTurn turn) {
  // Admission first: the slot of the turn gate is taken before any engine starts, and a turn
  // whose caller left while it waited starts nothing.
  const std::weak_ptr<int> alive = life_;
  // `release` is created only after the wait is over, so a slot that was not obtained is not given
  // back; from then on it frees the slot on every way out, exceptions included. This is why the
  // calls below pass gateHeld as true.
  TurnGate::Acquire acquire{&hostLoad().gate, turn.own};
  co_await acquire.wait();
  const TurnGate::Release release{&hostLoad().gate};
  if (alive.expired()) throw std::runtime_error("chat is gone");
  if (turn.callerGone && turn.callerGone()) {
    log(QStringLiteral("§6bm.3 요청 소켓이 닫혀 실행하지 않는다: ") + turn.jobKey);
    throw std::runtime_error("the caller went away");
  }
  AiResult r;
  // A resident key takes precedence over chatOnly, which is looked at only when there is no key.
  if (turn.residentKey) {
    const QString residentKey = *turn.residentKey;
    r = co_await runGuestCompute(turn.prompt, turn.guestAccount, turn.jobKey, residentKey, turn.onProgress, turn.warm,
                                 true);
  } else if (turn.chatOnly) {
    r = co_await oneShotForHost(turn.prompt, turn.jobKey, turn.onProgress, true);
  } else {
    // A dispatched turn: the room's tools, in the room's folder, through the same gates.
    if (const std::optional<QString> refusal = residents().admit(killTree())) {
      co_await NextLoopTurn{};
      throw ResidentMemoryLow(refusal->toStdString());
    }
    // chatOnly stays false here, unlike in oneShotForHost. run() is called directly because the
    // slot is already held.
    RunOptions o;
    o.cwd = turn.cwd;
    o.onProgress = std::move(turn.onProgress);
    r = co_await run(turn.prompt, turn.jobKey, o);
  }
  // Only the reply and the actions go back; the model, the session and the stopped flag of the
  // result are not passed on.
  co_return HostTurnResult{r.reply, r.actions};
}

}  // namespace torvane::app::chat
