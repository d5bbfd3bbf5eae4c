// The one-shot engine run: one process of the configured engine, the prompt on its standard
// input, its output read line by line through the engine's parser; the AI host's /compute and
// the streamed calls under their cancel keys.
#include "app/chat/ai/engine_runs.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>

#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/run_registry.h"
#include "app/chat/ai/turn_rules.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/ai/setup_texts.h"
#include "app/chat/ai/streamed_turn.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/chat_service.h"
#include "app/chat/engines/progress_coalescer.h"

namespace torvane::app::chat {

namespace {

// Expects a host without a port. A colon is taken as the mark of an IPv6 address, which needs
// brackets before a port can follow: "a::b" gives "[a::b]:9820", while "[a::b]" only gets the
// port.
QString authorityOf(const QString& host) {
  if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) {
    return QLatin1Char('[') + host + QStringLiteral("]:9820");
  }
  return host + QStringLiteral(":9820");
}

// Progress at most every 80 ms, the reply text built only when it is delivered (building it
// for every changed line would cost the whole reply per line).
class LazyProgress {
 public:
  // Keeps a reference to the parser, which must therefore outlive this object. The timer is
  // single-shot: it is armed anew by changed() for a held-back change and does not tick while the
  // engine is silent.
  LazyProgress(AiStreamParser& parser, EngineRuns::RunOptions::Progress cb) : parser_(parser), cb_(std::move(cb)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { deliver(); });
  }
  // The first change goes out at once, as the clock is not yet valid. After a delivery at 0 ms, a
  // change at 30 ms arms the timer for the remaining 50; one at 60 ms only sets dirty_, and the
  // delivery at 80 ms covers both.
  void changed() {
    // Without a callback dirty_ is never set, which also keeps flush() from calling an empty cb_.
    if (!cb_) return;
    dirty_ = true;
    if (!clock_.isValid() || clock_.elapsed() >= ProgressCoalescer::kIntervalMs) {
      deliver();
    } else if (!timer_.isActive()) {
      timer_.start(static_cast<int>(ProgressCoalescer::kIntervalMs - clock_.elapsed()));
    }
  }
  // Sends what is still held back and stops the timer, so nothing is delivered later on its own.
  // runAi() calls this once the process has ended or its reading failed.
  void flush() {
    timer_.stop();
    if (dirty_) deliver();
  }

 private:
  void deliver() {
    // The flag is cleared and the clock restarted before the callback, so the interval is measured
    // from the start of a delivery.
    if (!dirty_) return;
    dirty_ = false;
    clock_.start();
    cb_(parser_.replySoFar(), toChatActions(parser_.actions()));
  }
  AiStreamParser& parser_;
  EngineRuns::RunOptions::Progress cb_;
  QTimer timer_;
  QElapsedTimer clock_;
  bool dirty_ = false;
};

}  // namespace

EngineRuns::EngineRuns(Deps deps) : deps_(std::move(deps)) {}

EngineRuns::~EngineRuns() = default;

// Looked up from the settings on each call, so a changed engine setting applies from the next
// call.
const AiEngineSpec& EngineRuns::engineSpec() const { return AiEngineSpec::byId(deps_.svc.store().settings().aiEngine); }

// A set runner_ takes the place of the whole engine run, borrowed route included. opts is a
// reference and is not copied into the coroutine, so the caller must keep it alive until the task
// has finished.
QCoro::Task<AiResult> EngineRuns::run(QString prompt, QString cancelKey, const RunOptions& opts) {
  if (runner_) {
    AiResult r = co_await runner_(std::move(prompt), std::move(cancelKey), opts);
    co_return r;
  }
  AiResult r = co_await runAi(std::move(prompt), std::move(cancelKey), opts);
  co_return r;
}

// Builds the exception and returns it; the callers throw it. The same label and executable go into
// the text and into the fields beside it.
ChatSetupNeeded EngineRuns::engineMissing(const AiEngineSpec& row) {
  const bool claude = row.kind == AiEngineKind::claude;
  return ChatSetupNeeded(engineMissingText(row.label, row.executable, claude),
                         {QStringLiteral("engine_missing"), row.label, row.executable,
                          claude ? QStringLiteral("claude") : QString()});
}

// Starts the engine and hands over the process. The parameters that are needed after a wait are
// taken by value, since a coroutine does not keep a caller's temporaries alive.
QCoro::Task<std::unique_ptr<CliProcess>> EngineRuns::spawnEngine(AiEngineSpec row, QStringList commandLine,
                                                                 QMap<QString, QString> extraEnv,
                                                                 std::optional<QString> cwd,
                                                                 CliProcess::LineHandler onLine) {
  QString dir = cwd.value_or(QString()).trimmed();
  // A missing working folder is created. If that fails, the run goes on with an empty dir instead
  // of ending, and the log says so.
  if (!dir.isEmpty() && !QDir().mkpath(dir)) {
    log(QStringLiteral("engine cwd unusable (%1): cannot create — 기본 폴더로 실행").arg(dir));
    dir.clear();
  }
  // The user's command goes to the shell as one string, so pipes and quotes in it work.
  // commandLine is not used on this path, and a CliStartError leaves from here as it is, without
  // being turned into engineMissing().
  if (row.kind == AiEngineKind::custom) {
    const QString command = deps_.svc.store().settings().customAiCommand.trimmed();
    if (command.isEmpty()) {
      throw ChatSetupNeeded(customCommandMissingText(), {QStringLiteral("custom_empty")});
    }
    QProcessEnvironment childEnv = deps_.env.engineEnv;
    // extraEnv goes in last, so it replaces a variable of the same name in engineEnv.
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) childEnv.insert(it.key(), it.value());
    CliLaunch plan{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, false, {}};
    std::unique_ptr<CliProcess> proc = co_await CliProcess::start(plan, childEnv, dir, onLine);
    co_return proc;
  }
  const std::optional<QString> program = co_await row.resolveExecutablePath(deps_.env.engineEnv);
  try {
    const AppLogFn logFn = [this](const QString& l) { log(l); };
    std::unique_ptr<CliProcess> proc = co_await startEngineCli(row, program, commandLine, extraEnv, dir, onLine, logFn,
                                                               deps_.env.engineEnv);
    co_return proc;
  } catch (const CliStartError& e) {
    // A program that cannot start is as good as missing.
    log(QStringLiteral("runAi spawn failed: ") + QString::fromUtf8(e.what()));
    throw engineMissing(row);
  }
}

// A borrowed engine's inference goes to the AI host: its variables for a local engine, or the
// whole turn as a chat-only /compute where no local engine can take them.
QCoro::Task<EngineRuns::BorrowedRoute> EngineRuns::borrowedRoute(AiEngineSpec row, bool chatOnly) {
  // Picks one of two routes. With route.compute set the caller sends the whole turn to the host;
  // otherwise route.env holds the variables that point a local engine there. chatOnly is only
  // logged here and does not sway the choice.
  BorrowedRoute route;
  std::optional<QString> program;
  if (row.baseUrlEnv) program = co_await row.resolveExecutablePath(deps_.env.engineEnv);
  const QString host = deps_.svc.store().settings().remoteHost.value_or(QString());
  log(QStringLiteral("runAi BORROWED engine=%1 chatOnly=%2 baseUrlEnv=%3 resolvedCli=%4 host=%5")
          .arg(row.id, chatOnly ? QStringLiteral("true") : QStringLiteral("false"), row.baseUrlEnv.value_or(QString()),
               program.value_or(QStringLiteral("(none)")), host));
  // The local route needs both a variable that takes the base URL and an installed program. The
  // program is not even looked up for an engine without that variable.
  if (!row.baseUrlEnv || !program) {
    log(QStringLiteral("runAi → TIER-2 (pure chat /compute); no local CLI"));
    route.compute = true;
    co_return route;
  }
  // Checked only after the /compute route has been ruled out, because remoteCompute() finds the
  // host's address by itself.
  if (host.isEmpty()) {
    throw std::runtime_error("공유 AI 호스트의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).");
  }
  const QString authority = authorityOf(host);
  route.env.insert(*row.baseUrlEnv, QStringLiteral("http://") + authority);
  if (row.apiKeyEnv) route.env.insert(*row.apiKeyEnv, deps_.env.borrowedInferenceKey);
  log(QStringLiteral("runAi → TIER-1 (local %1, inference via %2)").arg(*program, authority));
  co_return route;
}

// Puts the line together in a fixed order: base line, no-exec flags, guest settings flags, hook
// arguments, model, and last the resume form.
QStringList EngineRuns::engineCommandLine(const AiEngineSpec& row, const RunOptions& opts, bool noExec,
                                          const QStringList& hookArgs) {
  QStringList line;
  // A chat-only run never gets the full command line, nor the user's own command.
  const std::optional<QStringList> toolFree = row.baseArgv(true);
  // An engine with no tool-free form refuses a chat-only run here, before any process is started.
  if (opts.chatOnly && !toolFree) throw ChatSetupNeeded(row.chatOnlyRefusal());
  // The first match wins: custom, chat-only, no-exec, full. Custom starts empty because
  // spawnEngine() takes the command from the settings. Under noExec the claude engine keeps its
  // full line and gets its own flags added below, while other engines switch to their chat-only
  // line if they have one.
  if (row.kind == AiEngineKind::custom) {
    line.clear();
  } else if (opts.chatOnly) {
    line = *toolFree;
  } else if (noExec && row.kind != AiEngineKind::claude && row.chatOnlyArgv) {
    line = *row.chatOnlyArgv;
  } else {
    line = row.argv;
  }
  if (noExec && row.kind == AiEngineKind::claude) line += row.noExecArgv();
  if (deps_.svc.guestMode()) line += row.hostSettingsOnlyArgv();
  line += hookArgs;
  line += row.modelArgv(opts.model);
  if (opts.session && row.kind != AiEngineKind::custom) {
    // resumeArgv() gets the finished line and returns the one to use, so whatever belongs on the
    // line must be added before this step.
    line = row.resumeArgv(line, *opts.session);
    log(QStringLiteral("runAi RESUME %1 session=%2 model=%3")
            .arg(row.id, *opts.session, opts.model.value_or(QStringLiteral("(auto)"))));
  }
  return line;
}

// The model that answered: the stream's, else the one the engine's session files name.
QCoro::Task<std::optional<QString>> EngineRuns::answeredModel(AiEngineSpec row, std::optional<QString> streamed,
                                                              QString session) {
  // A model named in the stream is final. The session files are asked only for codex and
  // antigravity and only with a session id; in other cases the model stays unset.
  std::optional<QString> model = streamed;
  if (!model && !session.isEmpty()) {
    if (row.kind == AiEngineKind::codex) model = co_await codexAnsweredModel(session, deps_.env.engineEnv);
    if (row.kind == AiEngineKind::antigravity) model = co_await antigravityAnsweredModel(session, deps_.env.engineEnv);
  }
  if (row.kind == AiEngineKind::codex || row.kind == AiEngineKind::antigravity) {
    log(QStringLiteral("runAi %1 answered model=%2 session=%3")
            .arg(row.id, model.value_or(QStringLiteral("(unknown)")),
                 session.isEmpty() ? QStringLiteral("-") : session));
  }
  co_return model;
}

// Of the reply only the length is logged, but the engine's error text is written out, with its
// newlines turned into spaces to keep the entry on one line.
void EngineRuns::logEngineDone(int exit, const QString& reply, size_t actions, const QString& err) {
  QString logLine = QStringLiteral("runAi ENGINE done exit=%1 replyLen=%2 actions=%3 errLen=%4")
                        .arg(exit)
                        .arg(reply.size())
                        .arg(actions)
                        .arg(err.size());
  if (!err.trimmed().isEmpty()) {
    logLine += QStringLiteral(" err=\"") + err.trimmed().replace(QLatin1Char('\n'), QLatin1Char(' ')) +
               QLatin1Char('"');
  }
  log(logLine);
}

// The reply of an ended run; a missing, killed or failed engine without a reply is its failure.
void EngineRuns::engineOutcome(const AiEngineSpec& row, int exit, const QString& err, const QString& reply,
                               bool hasResult, bool stopped, AiResult& r) {
  // A stop is handled before the exit code is looked at, because a process ended by the stop may
  // leave a code that would read as a failure below. Text that had already come is kept above the
  // mark.
  if (stopped) {
    const QString kept = reply.trimmed();
    r.reply = kept.isEmpty() ? QStringLiteral("⏹ 중단됨") : kept + QStringLiteral("\n\n⏹ 중단됨");
    r.stopped = true;
    return;
  }
  // Custom commands skip the next two checks: an exit 127 there may come from anything in the
  // user's own command, so it ends as the plain failure text with its exit code.
  const bool custom = row.kind == AiEngineKind::custom;
  // An empty reply is required, since an engine that answered is clearly installed, even if its
  // error text happens to hold one of these phrases.
  if (!custom && reply.isEmpty() &&
      (exit == 127 || exit == 9009 || err.contains(QLatin1String("command not found")) ||
       err.contains(QLatin1String("not recognized")))) {
    throw engineMissing(row);
  }
  // A negative exit is turned around for the message: -9 is reported as 9. Only -4 adds the "arch"
  // mark.
  if (!custom && exit < 0 && reply.isEmpty()) {
    throw ChatSetupNeeded(engineKilledText(row.label, -exit, exit == -4),
                          {QStringLiteral("engine_killed"), row.label, QString::number(-exit),
                           exit == -4 ? QStringLiteral("arch") : QString()});
  }
  // A nonzero exit is a failure only when the engine gave neither a result nor any text. With a
  // reply the answer stands, whatever the code was.
  if (exit != 0 && !hasResult && reply.isEmpty()) {
    QString text = QStringLiteral("AI 실행 실패 (%1): exit %2").arg(row.label).arg(exit);
    if (!err.trimmed().isEmpty()) text += QStringLiteral(": ") + err.trimmed();
    throw std::runtime_error(text.toStdString());
  }
  // Reached with an empty reply when the exit was 0 or the parser saw a result; the placeholder
  // keeps the message from being blank.
  r.reply = reply.isEmpty() ? QStringLiteral("(빈 응답)") : reply;
}

QCoro::Task<AiResult> EngineRuns::runAi(QString prompt, QString cancelKey, const RunOptions& opts) {
  // Until its process runs, a stop of the key is remembered here (the hook's set-up, the
  // program's lookup and the start all wait) and ends the process as soon as it exists.
  deps_.runs.settingUp(cancelKey);
  // Calls setUp() on each way out, be it a return, the remote route or an exception. It holds the
  // key by reference, which works because cancelKey lives in the coroutine's own frame.
  struct Prepared {
    RunRegistry& runs;
    const QString& key;
    ~Prepared() { runs.setUp(key); }
  } prepared{deps_.runs, cancelKey};
  // A copy, so the engine stays the same through all the waits below even if the setting changes
  // meanwhile.
  const AiEngineSpec row = engineSpec();
  const ChatSettings& settings = deps_.svc.store().settings();
  QMap<QString, QString> extraEnv;
  const bool borrowed = settings.borrowedEngine;
  if (borrowed) {
    const BorrowedRoute route = co_await borrowedRoute(row, opts.chatOnly);
    // The turn leaves here before any hook, working folder or process is set up on this device.
    if (route.compute) {
      AiResult remote = co_await remoteCompute(prompt, cancelKey, opts);
      co_return remote;
    }
    extraEnv = route.env;
  }
  const QString threadKey = threadOfCancelKey(cancelKey).value_or(QString());
  // Applies to guest mode unless the host's settings allow execution. A chat-only run is left out,
  // as it gets the tool-free line anyway.
  const bool noExec = !opts.chatOnly && deps_.svc.guestMode() && !settings.publicHostAllowExec;
  if (noExec) {
    if (const std::optional<QString> refusal = deps_.rules.guestNoExecRefusal(row, false))
      throw ChatSetupNeeded(*refusal);
  }
  // Set before the hook is installed and before turnCwdOf() is read below; in guest mode the
  // process runs in the folder the rules give back for this thread.
  deps_.rules.setTurnCwd(threadKey, opts.cwd);
  const AppLogFn logFn = [this](const QString& l) { log(l); };
  if (row.kind == AiEngineKind::codex) co_await ensureCodexRules(logFn, deps_.env.engineEnv);
  QStringList hookArgs;
  // Chat-only, borrowed and custom runs get no hook, and hookArgs stays empty for them.
  if (!opts.chatOnly && !borrowed && row.kind != AiEngineKind::custom) {
    hookArgs = co_await deps_.rules.installHook(row, threadKey);
  }
  // When the run ends, however it ends: what its turn still holds is answered no.
  struct HookEnd {
    // Runs also for turns that had no hook. The thread key is held by value here.
    TurnRules& rules;
    QString thread;
    ~HookEnd() { rules.endHook(thread); }
  } hookEnd{deps_.rules, threadKey};
  const QStringList line = engineCommandLine(row, opts, noExec, hookArgs);
  const std::optional<QString> dir = deps_.svc.guestMode() ? deps_.rules.turnCwdOf(threadKey) : opts.cwd;

  // The order of declaration matters: parser, progress, process. Locals are destroyed in reverse,
  // so the process with its line handler goes before the two objects that handler points into.
  std::unique_ptr<AiStreamParser> parser = row.newParser();
  LazyProgress progress(*parser, opts.onProgress);
  AiStreamParser* p = parser.get();
  const CliProcess::LineHandler onLine = [p, &progress](const QString& l) {
    // A line that changes nothing the parser reports causes no progress call.
    if (p->feed(l)) progress.changed();
  };
  std::unique_ptr<CliProcess> proc = co_await spawnEngine(row, line, extraEnv, dir, onLine);
  CliProcess* const running = proc.get();
  // True when a stop came during the set-up. The prompt is then not written, but the exit is still
  // awaited, so such a run passes through the same clean-up and ends as stopped.
  const bool stoppedEarly = deps_.runs.started(cancelKey, running);
  // After a stop a newer turn of the thread may run under the same key: only this run's own
  // entry and stop are its to take out.
  auto forget = [this, &cancelKey, running] { return deps_.runs.ended(cancelKey, running); };
  if (!stoppedEarly) proc->writeInputAndClose(prompt.toUtf8());
  int exit = 0;
  try {
    exit = co_await proc->exitCode();
  } catch (const CliReadError&) {
    // The last progress is delivered and the registry entry taken out before the error goes on,
    // since proc is destroyed on the way out and the registry was given its raw pointer.
    progress.flush();
    forget();
    throw;
  }
  // Must come before the wait in answeredModel(), or a pending timer could deliver progress in the
  // middle of it.
  progress.flush();
  // Takes the run out of the registry and tells whether it was stopped. Doing this before the next
  // wait means a later stop no longer finds an ended process.
  const bool stopped = forget();
  const QString err = proc->errorText();
  const QString reply = parser->replySoFar();
  logEngineDone(exit, reply, parser->actions().size(), err);
  const QString session = parser->sessionId().value_or(QString());
  const std::optional<QString> streamedModel = parser->model();
  const std::optional<QString> model = co_await answeredModel(row, streamedModel, session);
  AiResult r;
  r.actions = toChatActions(parser->actions());
  r.model = model;
  r.session = parser->sessionId();
  // Comes last, as it either fills in the reply or throws, in which case r is dropped with its
  // actions and model.
  engineOutcome(row, exit, err, reply, parser->resultText().has_value(), stopped, r);
  co_return r;
}

// Sends the call with its stream wired into read. It gives nullopt when this object was destroyed
// during the wait; a caller that gets that must not touch its members again.
QCoro::Task<std::optional<StreamedCall>> EngineRuns::streamTurn(HttpCall call, QString cancelKey,
                                                                std::shared_ptr<StreamedTurn> read,
                                                                std::function<void()> progressed) {
  const std::weak_ptr<int> alive = life_;
  // The caller's own head handler is set aside and called after the status is stored, so wrapping
  // it does not lose it.
  const std::function<void(int)> head = std::move(call.onHead);
  call.onHead = [read, head](int status) {
    read->status = status;
    if (head) head(status);
  };
  call.onBody = [read, progressed](const QByteArray& piece) { read->take(piece, progressed); };
  // Registers the abort under the cancel key as soon as the call starts, which is what lets a user
  // stop reach a request in flight.
  call.onStart = [this, alive, cancelKey](std::function<void()> abort) {
    if (!alive.expired()) deps_.runs.openRemote(cancelKey, std::move(abort));
  };
  StreamedCall out;
  // An error is kept as text instead of leaving at once, so the registry is still cleared below
  // and the caller can let a stop outrank the failure it may have caused.
  try {
    out.result = co_await httpCall(std::move(call));
  } catch (const std::exception& e) {
    out.failure = QString::fromUtf8(e.what());
  }
  // This test has to stand before the first use of deps_ after the wait.
  if (alive.expired()) co_return std::nullopt;
  deps_.runs.closedRemote(cancelKey);
  out.stopped = deps_.runs.takeStop(cancelKey);
  co_return out;
}

// Runs the whole turn on the AI host. The ending is judged in a fixed order: user stop, connection
// failure, HTTP status, error in the stream, missing end.
QCoro::Task<AiResult> EngineRuns::remoteCompute(QString prompt, QString cancelKey, const RunOptions& opts) {
  const std::weak_ptr<int> alive = life_;
  const std::optional<QString> addr = deps_.svc.client().resolveHostAddress();
  if (!addr || addr->isEmpty()) {
    co_await NextLoopTurn{};
    throw std::runtime_error("공유 AI 호스트의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).");
  }
  const quint16 port = deps_.svc.env().settings.serverPort;
  const QString authority = ChatHostClient::authority(*addr, port);
  log(QStringLiteral("remoteCompute POST http://") + authority + QStringLiteral("/compute (pure-chat tier)"));
  ordered_json body;  // prompt, key, warm in this order
  body["prompt"] = prompt.toStdString();
  // key and warm are left out when unset, not sent as null or false.
  if (opts.remoteKey) body["key"] = opts.remoteKey->toStdString();
  if (opts.remoteWarm) body["warm"] = true;

  // What the stream has said so far.
  auto read = std::make_shared<StreamedTurn>();
  const RunOptions::Progress onProgress = opts.onProgress;
  // Reports the whole reply so far, not just the new piece. read is shared between the callbacks
  // and this coroutine, so the text outlives whichever of them ends first.
  const std::function<void()> progressed = [read, onProgress] {
    if (onProgress) onProgress(read->reply, read->actions);
  };

  HttpCall call;
  call.method = QStringLiteral("POST");
  call.host = *addr;
  // The authority for the log keeps its brackets, but the call takes the bare address: "[a::b]"
  // has 6 characters, and the 4 from index 1 give "a::b".
  if (call.host.startsWith(QLatin1Char('[')) && call.host.endsWith(QLatin1Char(']')))
    call.host = call.host.mid(1, call.host.size() - 2);
  call.port = port;
  call.target = QStringLiteral("/compute");
  call.jsonBody = QByteArray::fromStdString(body.dump());
  // 8 seconds to connect, but 360 seconds for the reply, as the host computes the answer in that
  // time.
  call.connectTimeoutMs = 8000;
  call.replyTimeoutMs = 360000;
  call.acceptGzip = false;
  // A loopback call is left without a source address. A host name is not parsed as an address, so
  // it counts as not loopback and gets the source.
  if (!QHostAddress(call.host).isLoopback()) call.source = deps_.svc.env().settings.callSource;
  call.onHead = [this, alive](int status) {
    if (!alive.expired()) log(QStringLiteral("remoteCompute connected, status=%1").arg(status));
  };
  const std::optional<StreamedCall> sent = co_await streamTurn(std::move(call), cancelKey, read, progressed);
  if (!sent) throw std::runtime_error("chat is gone");
  const HttpCallResult& result = sent->result;
  const std::optional<QString>& failure = sent->failure;
  if (sent->stopped) {
    // A user stop: what came so far, marked, whatever the connection did.
    AiResult r;
    r.reply = read->reply.trimmed().isEmpty() ? QStringLiteral("⏹ 중단됨")
                                              : read->reply.trimmed() + QStringLiteral("\n\n⏹ 중단됨");
    r.actions = read->actions;
    r.stopped = true;
    co_return r;
  }
  // A broken connection has its own exception type, apart from the errors the host itself reports
  // below.
  if (failure) throw HostCallError(failure->toStdString());
  if (result.status != 200) {
    throw std::runtime_error((QStringLiteral("공유 AI 오류 %1: ").arg(result.status) +
                              QString::fromUtf8(result.body).trimmed())
                                 .toStdString());
  }
  // error and done are read only after finish() has closed the reading.
  read->finish(progressed);
  // Thrown as a type of its own, so a caller can tell this case from other stream errors without
  // comparing text.
  if (read->error == QLatin1String("cold_required")) throw RemoteColdRequired();
  if (read->error) throw std::runtime_error(read->error->toStdString());
  // A stream cut before its last line (the host died, the connection dropped) is no answer.
  if (!read->done) throw std::runtime_error("공유 AI 호스트의 응답이 끝나기 전에 연결이 끊겼습니다.");
  // Only the reply and the actions are filled in; unlike in runAi(), model and session stay at
  // their defaults.
  AiResult r;
  r.reply = read->reply;
  r.actions = read->actions;
  co_return r;
}

}  // namespace torvane::app::chat
