// Turns on warm engines: whether a thread's turn can run on its resident engine, the resident
// turn with its fallbacks to the one-shot run, the ban of an engine kind whose fresh residents
// keep failing, and the turns this device serves to borrowing devices.
#include <QElapsedTimer>
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/chat/engines/progress_coalescer.h"

namespace torvane::app::chat {

namespace {

QString oneLine(QString s) { return s.replace(QLatin1Char('\n'), QLatin1Char(' ')); }

// Keeps what had arrived before the stop: "Hello\n" becomes "Hello", a blank line and the marker,
// while blank text gives the marker alone.
QString stoppedReply(const QString& soFar) {
  const QString kept = soFar.trimmed();
  return kept.isEmpty() ? QStringLiteral("⏹ 중단됨") : kept + QStringLiteral("\n\n⏹ 중단됨");
}

// Only Codex takes the folder and model through its protocol object. The other modes get the model
// as a --model argument when _runAiResident builds the command line.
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
  return a.role == b.role && a.ts == b.ts && a.text == b.text;
}

}  // namespace

// The pool is built on first use, so a chat that runs no engine never creates one.
ResidentPool& ChatAi::residents() {
  if (!residents_) residents_ = std::make_unique<ResidentPool>([this](const QString& l) { log(l); }, env_.memory);
  return *residents_;
}

// The returned function captures nothing, so a copy of it can be kept without tying it to the life
// of this object.
KillTree ChatAi::killTree() {
  return [](CliProcess& p) { _killTree(p); };
}

// The first call also starts the watchdog, so merely asking for the low memory notice sets it
// going.
MemoryWatchdog& ChatAi::memoryWatch() {
  if (!memoryWatch_) {
    memoryWatch_ = std::make_unique<MemoryWatchdog>([this](const QString& l) { log(l); }, [this] { emit changed(); },
                                                    env_.memory.available, env_.imageCache);
    memoryWatch_->start();
  }
  return *memoryWatch_;
}

std::optional<QString> ChatAi::lowMemoryNotice() { return memoryWatch().notice(); }

// Only the critical level holds a turn back. The free memory is logged in units of 1048576 bytes,
// so 209715200 shows as 200, and as "?" when it can't be read.
bool ChatAi::_memoryHoldsTurn() {
  if (memoryWatch().check() != MemoryLevel::critical) return false;
  const std::optional<qint64> a = memoryWatch().availableBytes();
  log(QStringLiteral("§7.5 저메모리 — AI 턴 보류(가용 ") + (a ? QString::number(*a / 1048576) : QStringLiteral("?")) +
      QStringLiteral("MB), 메시지는 그대로 보냄"));
  return true;
}

// ---- the ban -----------------------------------------------------------------------------------

void ChatAi::_residentFailed(AiEngineKind kind) {
  // Failures are counted per engine kind. The first is only noted; the second sets a ban of 600
  // seconds, and a further one while the count stands moves the end of the ban forward. A finished
  // resident turn clears the count, so the failures have to come in a row.
  const int count = ++residentColdFails_[kind];
  if (count >= 2) {
    residentBanUntil_[kind] = now() + 600;
    log(QStringLiteral("resident: ") + toString(kind) +
        QStringLiteral(" 콜드 연속 %1회 실패 → 10분간 종전 경로").arg(count));
  }
}

// A ban ends when it is next looked at after its time. The count goes with it, so it again takes
// two failures, not one, to ban the kind.
bool ChatAi::_residentBanned(AiEngineKind kind) {
  auto it = residentBanUntil_.find(kind);
  if (it == residentBanUntil_.end()) return false;
  if (now() < it->second) return true;
  residentBanUntil_.erase(it);
  residentColdFails_.erase(kind);
  return false;
}

// Outside guest mode the list is empty. In guest mode the host settings arguments are always
// added, and the no-exec ones unless publicHostAllowExec is on.
QStringList ChatAi::_noExecArgs(const AiEngineSpec& row) const {
  QStringList out;
  if (svc_.guestMode() && !svc_.store().settings().publicHostAllowExec) out = row.noExecArgv();
  if (svc_.guestMode()) out += row.hostSettingsOnlyArgv();
  return out;
}

// ---- planning ----------------------------------------------------------------------------------

QCoro::Task<std::optional<ResidentPlan>> ChatAi::_planResident(QString threadId, std::optional<QString> cwd) {
  // No value tells the caller to take the one-shot path. A plan without an engine means a cold
  // start, and a plan with one means that the living engine still matches the thread and can go
  // on.
  QPointer<ChatAi> self(this);
  const AiEngineSpec row = engineSpec();
  // Set before the checks below because in guest mode both the signature and the spawn read the
  // folder back from rules_, not from cwd.
  rules_.setLastTurnCwd(cwd);
  if (!env_.residentEngines || !row.canResident() || _residentBanned(row.kind)) co_return std::nullopt;
  const ChatThread* t = svc_.store().find(threadId);
  if (!t) co_return std::nullopt;
  const bool dev = t->isRoom && t->folder && !t->folder->isEmpty();
  prompts_.harness(dev, dev ? t->folder : std::nullopt, t->isRoom, std::nullopt, false, t);
  const ChatSettings& settings = svc_.store().settings();
  QString hostPart;
  QMap<QString, QString> env;
  // A borrowed engine is the local program with its base URL pointed at the host. It needs a row
  // with such a variable, an installed program and a known host address; if one is missing, no
  // resident is planned.
  if (settings.borrowedEngine) {
    if (!row.baseUrlEnv) co_return std::nullopt;
    const std::optional<QString> program = co_await row.resolveExecutablePath(env_.engineEnv);
    if (!self || !program) co_return std::nullopt;
    const std::optional<QString> host = svc_.client().resolveHostAddress();
    if (!host || host->isEmpty()) co_return std::nullopt;
    hostPart = ChatHostClient::authority(*host);
    env.insert(*row.baseUrlEnv, QStringLiteral("http://") + hostPart);
    if (row.apiKeyEnv) env.insert(*row.apiKeyEnv, env_.borrowedInferenceKey);
  }
  QStringList hookArgs;
  // With a borrowed engine no hook is installed, so hookArgs stays empty and the plan is marked as
  // not hooked.
  if (!settings.borrowedEngine) hookArgs = co_await rules_.installHook(row, threadId);
  if (!self) co_return std::nullopt;
  const AppLogFn logFn = [this](const QString& l) { log(l); };
  if (row.kind == AiEngineKind::codex) co_await ensureCodexRules(logFn, env_.engineEnv);
  // The thread is looked up again because the store may have changed during the awaits, which
  // would leave the earlier pointer stale.
  if (!self || !(t = svc_.store().find(threadId))) co_return std::nullopt;

  ResidentPlan plan;
  plan.mode = row.residentMode();
  switch (plan.mode) {
    case ResidentMode::codexAppServer:
      // Codex keeps only the program name from the row and drops its one-shot arguments, as the
      // app server takes its turns over stdio.
      plan.argv = {row.argv.value(0), QStringLiteral("app-server"), QStringLiteral("--stdio")};
      break;
    case ResidentMode::agyStreamJson:
      plan.argv = row.argv + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")};
      break;
    default:
      plan.argv = row.argv + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")} +
                  _noExecArgs(row) + hookArgs;
      break;
  }
  const QString folder = (svc_.guestMode() ? rules_.lastTurnCwd() : cwd).value_or(QString());
  const QString hookPart = hookArgs.isEmpty() ? QString() : rules_.approvalHookPart(threadId);
  // Whatever a running process can't change goes into the signature: arguments, folder, host and
  // hook. A thread moved from folder A to folder B thus gets a new engine. The model is left out
  // on purpose, since _runAiResident can change it on a living engine.
  plan.signature = (plan.argv + QStringList{folder, hostPart, hookPart}).join(QChar(0x0001));
  plan.hooked = !hookArgs.isEmpty();
  plan.env = env;
  plan.model = modelFor(*t, row);

  if (std::shared_ptr<ResidentEngine> e = residents()[threadId]) {
    QString reason;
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
      plan.engine = e;
    } else {
      log(QStringLiteral("resident: 스레드 ") + threadId + QStringLiteral(" 콜드 재기동 — ") + reason);
      // plan.engine stays empty here, so the turn that follows starts a new process instead of
      // this one.
      const KillTree kt = killTree();
      co_await residents().drop(threadId, kt, e->busy());
    }
  }
  co_return plan;
}

// ---- the resident turn -------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ChatAi::_residentTurn(std::shared_ptr<ResidentEngine> engine, QString prompt,
                                                          AiStreamParser* p, QString key,
                                                          RunOptions::Progress onProgress, bool trimmed,
                                                          bool gateHeld) {
  // Runs one turn on a living engine and hands a failure back as text instead of throwing, so
  // callers can clean up before they decide. The caller owns the parser behind p and has to keep
  // it until this returns.
  QPointer<ChatAi> self(this);
  ProgressCoalescer progress([onProgress](const QString& reply, const QList<torvane::app::AiAction>& steps) {
    if (onProgress) onProgress(reply, toChatActions(steps));
  });
  CliProcess* proc = engine->process();
  // The process is registered under the key for the length of the turn, so a stop for that key can
  // reach it. The release below runs after a failed turn too.
  runs_.hold(key, proc);
  std::optional<QString> turnError;
  try {
    std::function<QCoro::Task<void>()> turn = [engine, prompt, p, &progress, trimmed]() -> QCoro::Task<void> {
      const ResidentEngine::OnChange changed = [p, &progress, trimmed] {
        progress.push(trimmed ? p->replySoFar().trimmed() : p->replySoFar(), p->actions());
      };
      co_await engine->runTurn(prompt, p, changed);
    };
    // A caller that already has a slot runs the turn directly. Going through the gate again would
    // make it wait for a second slot while it keeps the first.
    if (gateHeld) {
      co_await turn();
    } else {
      co_await hostLoad().gate.run<void>(std::move(turn));
    }
  } catch (const std::exception& e) {
    turnError = QString::fromUtf8(e.what());
  }
  // Updates that were held back are sent now, after a failure as well, so the last progress is not
  // older than the text the parser has.
  progress.flush();
  // runs_ went away with the chat, so the process must not be released through it here.
  if (!self) co_return QStringLiteral("chat is gone");
  runs_.release(key, proc);
  co_return turnError;
}

QCoro::Task<AiResult> ChatAi::_runAiResident(QString threadId, ResidentPlan plan, QString prompt,
                                             std::optional<QString> cwd, RunOptions::Progress onProgress) {
  QPointer<ChatAi> self(this);
  const AiEngineSpec row = engineSpec();
  std::shared_ptr<ResidentEngine> engine = plan.engine;
  RunOptions oneShot;
  oneShot.cwd = cwd;
  oneShot.onProgress = onProgress;
  oneShot.model = plan.model;
  // Builds the prompt again from the stored thread. A warm engine already knows the earlier
  // messages, while a new process or a one-shot run knows none and needs them all.
  auto wholePrompt = [this, self, threadId]() -> QCoro::Task<QString> {
    const ChatThread* t = self ? svc_.store().find(threadId) : nullptr;
    if (!t) throw std::runtime_error("thread is gone");
    const PromptOptions defaults;
    QString p = prompts_.build(*t, defaults);
    co_return p;
  };
  // An engine that can't change its model is dropped. With engine empty the code below takes the
  // cold path, and the prompt is replaced by the whole conversation for the new process.
  if (engine && plan.model && engine->model != plan.model) {
    const bool switched = co_await engine->setModel(*plan.model);
    if (!self) throw std::runtime_error("chat is gone");
    if (!switched) {
      const KillTree kt = killTree();
      co_await residents().drop(threadId, kt, false);
      engine.reset();
      prompt = co_await wholePrompt();
    }
  }
  const bool cold = !engine;
  if (cold) {
    if (const std::optional<QString> refusal = residents().admit(killTree())) {
      log(QStringLiteral("resident: 메모리 부족으로 기동 거절"));
      co_await NextLoopTurn{};
      throw ResidentMemoryLow(refusal->toStdString());
    }
    // The same choice of folder as in the plan's signature; if the two differed, the signature
    // would describe another folder than the one the process runs in.
    const std::optional<QString> dir = svc_.guestMode() ? rules_.lastTurnCwd() : cwd;
    QStringList line = plan.argv;
    if (plan.model && plan.mode != ResidentMode::codexAppServer) line += {QStringLiteral("--model"), *plan.model};
    const QMap<QString, QString> extraEnv = plan.env;
    ResidentEngine::Spawn spawn = [this, self, row, line, extraEnv,
                                   dir](CliProcess::LineHandler onLine) -> QCoro::Task<std::unique_ptr<CliProcess>> {
      if (!self) throw std::runtime_error("chat is gone");
      co_return co_await _spawnEngine(row, line, extraEnv, dir, std::move(onLine));
    };
    // C++ allows no co_await inside a catch block, so the message is kept and the one-shot
    // fallback runs after it.
    std::optional<QString> startError;
    try {
      const ResidentEngine::Log logFn = [this](const QString& l) { log(l); };
      std::unique_ptr<ResidentProtocol> proto = protocolFor(plan.mode, dir, plan.model);
      engine = co_await ResidentEngine::start(plan.signature, logFn, spawn, threadId, std::move(proto));
    } catch (const std::exception& e) {
      startError = QString::fromUtf8(e.what());
    }
    if (!self) throw std::runtime_error("chat is gone");
    if (startError) {
      log(QStringLiteral("resident: 기동 실패 → 콜드 runAi (") + *startError + QLatin1Char(')'));
      AiResult r = co_await runAi(prompt, threadId, oneShot);
      co_return r;
    }
    // Recorded so that the next turn can tell whether the living engine has to change its model.
    engine->model = plan.model;
    residents().put(engine, killTree());
  }

  std::unique_ptr<AiStreamParser> parser = row.newResidentParser();
  AiStreamParser* p = parser.get();
  QElapsedTimer clock;
  clock.start();
  const std::optional<QString> turnError = co_await _residentTurn(engine, prompt, p, threadId, onProgress, true);
  if (!self) throw std::runtime_error("chat is gone");
  // Approvals still open for this thread belong to the turn that just ended. They are cancelled
  // before the error is thrown, so a failed turn leaves none waiting.
  if (plan.hooked) rules_.cancelApprovals(threadId);
  if (turnError) throw std::runtime_error(turnError->toStdString());

  const QString soFar = p->replySoFar().trimmed();
  QString logLine =
      QStringLiteral("runAi RESIDENT %1 done %2ms alive=%3 result=%4 replyLen=%5 actions=%6 turns=%7 pool=%8")
          .arg(cold ? QStringLiteral("cold") : QStringLiteral("warm"))
          .arg(clock.elapsed())
          .arg(engine->alive() ? QStringLiteral("true") : QStringLiteral("false"))
          .arg(p->done() ? QStringLiteral("true") : QStringLiteral("false"))
          .arg(soFar.size())
          .arg(p->actions().size())
          .arg(engine->turns())
          .arg(residents().length());
  if (p->inputTokens()) {
    logLine += QStringLiteral(" in=%1 cached=%2").arg(*p->inputTokens()).arg(p->cachedInputTokens().value_or(0));
  }
  log(logLine);

  AiResult r;
  r.actions = toChatActions(p->actions());
  r.model = p->model();
  const KillTree kt = killTree();
  // A stop is looked at before the parser's result, so a turn that was stopped counts as stopped
  // even if it had finished. The engine is dropped, and the text so far is kept with the marker.
  if (runs_.takeStop(threadId)) {
    co_await residents().drop(threadId, kt, true);
    r.reply = stoppedReply(soFar);
    r.stopped = true;
    co_return r;
  }
  const auto* codexParser = dynamic_cast<const CodexAppServerParser*>(p);
  if (p->done()) {
    // A finished turn, warm or cold, wipes the failures of this kind.
    residentColdFails_.erase(row.kind);
    r.reply = soFar;
    // An empty reply is never handed on as such: the user sees the error Codex gave for the turn,
    // or a placeholder when there is none.
    if (r.reply.isEmpty() && codexParser && codexParser->turnError()) {
      log(QStringLiteral("resident: codex 턴 거절 ") + oneLine(*codexParser->turnError()));
      r.reply = QStringLiteral("⚠️ ") + row.label + QStringLiteral(" 오류: ") + *codexParser->turnError();
    } else if (r.reply.isEmpty()) {
      r.reply = QStringLiteral("(빈 응답)");
    }
    co_return r;
  }
  // Exit value and error text are read before the drop, which would otherwise let the kill show up
  // as the cause.
  const std::optional<int> exit = engine->exitValue();
  const QString err = engine->stderrText();
  const std::optional<QString> codexError = codexParser ? codexParser->turnError() : std::nullopt;
  co_await residents().drop(threadId, kt, true);
  if (!self) throw std::runtime_error("chat is gone");
  // Only a cold turn counts toward the ban; a warm engine that dies after earlier turns doesn't
  // show that fresh ones fail.
  if (cold) _residentFailed(row.kind);
  QString failLine = QStringLiteral("resident: 턴 실패");
  if (codexError) {
    failLine += QStringLiteral(" codexTurnFailure=") + oneLine(*codexError);
  } else {
    failLine += QStringLiteral(" exit=") + (exit ? QString::number(*exit) : QStringLiteral("null")) +
                QStringLiteral(" errLen=") + QString::number(err.size());
    if (!err.isEmpty()) failLine += QStringLiteral(" err=\"") + oneLine(err) + QLatin1Char('"');
  }
  log(failLine + QStringLiteral(" → 종전 runAi로 재시도"));
  QString again = prompt;
  // A cold turn already had the whole prompt, so the same text is retried. A warm one is rebuilt,
  // because the one-shot run has none of the engine's memory.
  if (!cold) again = co_await wholePrompt();
  AiResult fallback = co_await runAi(again, threadId, oneShot);
  co_return fallback;
}

// ---- turns served to other devices -------------------------------------------------------------

QCoro::Task<AiResult> ChatAi::_oneShotForHost(QString prompt, QString cancelKey, RunOptions::Progress onProgress,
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
  // o is captured by reference, which holds because each branch below awaits the action before
  // this frame ends.
  std::function<QCoro::Task<AiResult>()> action = [this, prompt, cancelKey, &o]() -> QCoro::Task<AiResult> {
    AiResult r = co_await run(prompt, cancelKey, o);
    co_return r;
  };
  if (gateHeld) {
    AiResult r = co_await action();
    co_return r;
  }
  AiResult r = co_await hostLoad().gate.run<AiResult>(std::move(action));
  co_return r;
}

// Serves a prompt from a pool entry named by residentKey. A warm request relies on an engine that
// is already there: when none can be used it gets RemoteColdRequired and no new one is started. A
// cold request may start an engine or fall back to a one-shot run.
QCoro::Task<AiResult> ChatAi::runGuestCompute(QString prompt, std::optional<int64_t>, QString cancelKey,
                                              QString residentKey, RunOptions::Progress onProgress, bool warm,
                                              bool gateHeld) {
  QPointer<ChatAi> self(this);
  const AiEngineSpec row = engineSpec();
  const bool borrowed = svc_.store().settings().borrowedEngine;
  // Only the Claude engine is kept warm for other devices. With another kind, a ban, a borrowed
  // engine or residents turned off, a cold request still runs one-shot.
  if (!env_.residentEngines || row.kind != AiEngineKind::claude || _residentBanned(row.kind) || borrowed) {
    if (warm) {
      co_await NextLoopTurn{};
      throw RemoteColdRequired();
    }
    AiResult r = co_await _oneShotForHost(prompt, cancelKey, onProgress, gateHeld);
    co_return r;
  }
  // A chat-only turn never gets the full command line.
  const std::optional<QStringList> base = row.baseArgv(true);
  if (!base) {
    co_await NextLoopTurn{};
    throw ChatSetupNeeded(row.chatOnlyRefusal());
  }
  const QStringList line = *base + QStringList{QStringLiteral("--input-format"), QStringLiteral("stream-json")};
  // The command line alone is enough here, since these engines are started without a folder and
  // without extra variables.
  const QString signature = line.join(QLatin1Char('|'));
  std::shared_ptr<ResidentEngine> engine = residents()[residentKey];
  // A busy engine is dropped as well, not waited for; a warm request then ends in
  // RemoteColdRequired below.
  if (engine && (engine->signature() != signature || engine->busy())) {
    const KillTree kt = killTree();
    co_await residents().drop(residentKey, kt, engine->busy());
    if (!self) throw std::runtime_error("chat is gone");
    engine.reset();
  }
  if (!engine) {
    std::optional<QString> refusal;
    // Memory is asked about only for a cold request, as a warm one is turned away here in either
    // case.
    if (!warm) refusal = residents().admit(killTree());
    if (warm || refusal) {
      co_await NextLoopTurn{};
      if (warm) throw RemoteColdRequired();
      throw ResidentMemoryLow(refusal->toStdString());
    }
    // A new engine only where the pool has room: the oldest idle one is closed first.
    co_await residents().makeRoom(killTree());
    if (!self) throw std::runtime_error("chat is gone");
    ResidentEngine::Spawn spawn = [this, self, row,
                                   line](CliProcess::LineHandler onLine) -> QCoro::Task<std::unique_ptr<CliProcess>> {
      if (!self) throw std::runtime_error("chat is gone");
      const QMap<QString, QString> noEnv;
      const std::optional<QString> noDir;
      co_return co_await _spawnEngine(row, line, noEnv, noDir, std::move(onLine));
    };
    std::optional<QString> startError;
    try {
      const ResidentEngine::Log logFn = [this](const QString& l) { log(l); };
      std::unique_ptr<ResidentProtocol> proto = std::make_unique<ClaudeResidentProtocol>();
      engine = co_await ResidentEngine::start(signature, logFn, spawn, residentKey, std::move(proto));
    } catch (const std::exception& e) {
      startError = QString::fromUtf8(e.what());
    }
    if (!self) throw std::runtime_error("chat is gone");
    if (startError) {
      log(QStringLiteral("guestCompute: 기동 실패 → 일회성 경로 (") + *startError + QLatin1Char(')'));
      AiResult r = co_await _oneShotForHost(prompt, cancelKey, onProgress, gateHeld);
      co_return r;
    }
    residents().put(engine, killTree());
  }
  std::unique_ptr<AiStreamParser> parser = row.newParser();
  AiStreamParser* p = parser.get();
  // Two keys are at work: the process is held under cancelKey, so a stop ends this one job, while
  // the pool files the engine under residentKey. Progress is passed on untrimmed, as is the final
  // reply.
  const std::optional<QString> turnError = co_await _residentTurn(engine, prompt, p, cancelKey, onProgress, false,
                                                                  gateHeld);
  if (!self) throw std::runtime_error("chat is gone");
  // Taken before the error is thrown, so the stop is read after a failed turn too.
  const bool stopped = runs_.takeStop(cancelKey);
  if (turnError) throw std::runtime_error(turnError->toStdString());
  if (p->done() && !stopped) {
    log(QStringLiteral("guestCompute %1 done key=%2 replyLen=%3 pool=%4")
            .arg(warm ? QStringLiteral("warm") : QStringLiteral("cold"), residentKey)
            .arg(p->replySoFar().size())
            .arg(residents().length()));
    AiResult r;
    r.reply = p->replySoFar().isEmpty() ? QStringLiteral("(빈 응답)") : p->replySoFar();
    r.actions = toChatActions(p->actions());
    co_return r;
  }
  // Reached when the turn was stopped or ended without a result. The engine's state no longer
  // matches what the caller knows, so it is dropped and the caller is told to begin cold.
  const KillTree kt = killTree();
  co_await residents().drop(residentKey, kt, true);
  log(QStringLiteral("guestCompute: 턴 중 엔진 종료 → cold_required"));
  throw RemoteColdRequired();
}

// Picks one of three routes: a resident engine if the turn has a key, even when chatOnly is set,
// then a chat-only run, then a full run in the given folder. The slot is already held on each
// route, so the first two pass gateHeld as true and the last calls run without the gate.
QCoro::Task<HostTurnResult> ChatAi::runHostTurn(HostTurn turn) {
  // Admission first: the slot of the turn gate is taken before any engine starts, and a turn
  // whose caller left while it waited starts nothing.
  QPointer<ChatAi> self(this);
  TurnGate::Acquire acquire{&hostLoad().gate, turn.own};
  co_await acquire.wait();
  // Declared right after the wait, so the slot goes back on each way out, the throws below
  // included.
  const TurnGate::Release release{&hostLoad().gate};
  if (!self) throw std::runtime_error("chat is gone");
  if (turn.callerGone && turn.callerGone()) {
    log(QStringLiteral("§6bm.3 요청 소켓이 닫혀 실행하지 않는다: ") + turn.jobKey);
    throw std::runtime_error("the caller went away");
  }
  AiResult r;
  if (turn.residentKey) {
    const QString residentKey = *turn.residentKey;
    r = co_await runGuestCompute(turn.prompt, turn.guestAccount, turn.jobKey, residentKey, turn.onProgress, turn.warm,
                                 true);
  } else if (turn.chatOnly) {
    r = co_await _oneShotForHost(turn.prompt, turn.jobKey, turn.onProgress, true);
  } else {
    // A dispatched turn: the room's tools, in the room's folder, through the same gates.
    if (const std::optional<QString> refusal = residents().admit(killTree())) {
      co_await NextLoopTurn{};
      throw ResidentMemoryLow(refusal->toStdString());
    }
    // chatOnly is not set on this route, and the folder comes from the turn.
    RunOptions o;
    o.cwd = turn.cwd;
    o.onProgress = std::move(turn.onProgress);
    r = co_await run(turn.prompt, turn.jobKey, o);
  }
  // Only the reply and its actions go back to the caller; the model and the stopped mark stay
  // here.
  co_return HostTurnResult{r.reply, r.actions};
}

}  // namespace torvane::app::chat
