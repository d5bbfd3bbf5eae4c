/*
 * Drives long-lived engine processes turn by turn and decides how many may stay. A turn is encoded
 * by the protocol and written to the process; each line that comes back is offered first to the
 * protocol, which takes control traffic, and then to the running turn's parser, whose completion
 * wakes the waiting coroutine. Waiting is built on Pending values whose copies share one state, so
 * an answer, a timeout and the end of the process can race and the first one wins. The pool takes
 * engines out of its list before closing them and picks victims among those without a turn, least
 * recently used first.
 */
#include "app/chat/ai/ai_resident.h"

#include <QElapsedTimer>

#include <algorithm>
#include <stdexcept>

#include "app/chat/engines/ai_engine.h"
#include "app/core/detached.h"
#include "app/core/system_memory.h"

namespace torvane::app::chat {

namespace {

// An unindented dump escapes line feeds inside strings, so a prompt of several lines still travels
// as one protocol line.
QString dumpLine(const Json& j) { return QString::fromStdString(j.dump()); }

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

}  // namespace

// For Codex the "model" may be the id of an effort choice. An id found in the list is returned
// unchanged; anything else gives none, and turns then carry no effort field.
std::optional<QString> codexLadderEffort(const std::optional<QString>& model) {
  if (!model) return std::nullopt;
  for (const ModelChoice& c : kCodexEffortChoices) {
    if (c.id == *model) return c.id;
  }
  return std::nullopt;
}

// ---- protocols ---------------------------------------------------------------------------------

QStringList ClaudeResidentProtocol::encodeTurn(const QString& prompt) {
  Json j;
  j["type"] = "user";
  j["message"] = Json{{"role", "user"}, {"content", prompt.toStdString()}};
  return {dumpLine(j)};
}

bool ClaudeResidentProtocol::consume(ResidentEngine& e, const QString& line) {
  // Runs for each output line, so the JSON is parsed only while a control request is open and the
  // text could be its answer.
  if (e.pendingControl.empty() || !line.contains(QLatin1String("control_response"))) return false;
  const std::optional<Json> j = parseJsonObjectLine(line.toStdString());
  if (!j || textOr(*j, "type") != QLatin1String("control_response")) return false;
  const Json* response = objectOf(*j, "response");
  // A request id at the top level wins over one inside `response`.
  QString id;
  if (const Json* top = member(*j, "request_id")) {
    id = jsonText(*top);
  } else if (response) {
    id = textOr(*response, "request_id");
  }
  auto it = e.pendingControl.find(id);
  // An unknown or already answered id is not taken, so the line goes on to the turn's parser.
  if (it == e.pendingControl.end() || it->second.done()) return false;
  it->second.give(response && textOr(*response, "subtype") == QLatin1String("success"));
  return true;
}

QCoro::Task<bool> ClaudeResidentProtocol::setModel(std::shared_ptr<ResidentEngine> e, QString model) {
  // The counter keeps ids unique within one engine, so a late answer to an earlier switch can't
  // settle a newer one.
  e->controlSeq += 1;
  const QString id = QStringLiteral("qo-setmodel-") + QString::number(e->controlSeq);
  Pending<bool> answer;
  // The map gets a copy that shares its state with `answer`: what consume() gives through the map
  // wakes the co_await below. It is registered before the write so that no reply can come too
  // early.
  e->pendingControl.emplace(id, answer);
  Json j;
  j["type"] = "control_request";
  j["request_id"] = id.toStdString();
  j["request"] = Json{{"subtype", "set_model"}, {"model", model.toStdString()}};
  try {
    e->_write(dumpLine(j));
  } catch (const std::exception&) {
    e->pendingControl.erase(id);
    e->markDead();
    co_return false;
  }
  // Silence counts as refusal. If consume() answered first, the timer's later value is ignored.
  answer.giveAfter(setModelWaitMs, false);
  const bool ok = co_await answer;
  e->pendingControl.erase(id);
  co_return ok;
}

// Same message body as the Claude form, but the line's kind goes under `event` instead of `type`.
QStringList AgyResidentProtocol::encodeTurn(const QString& prompt) {
  Json j;
  j["event"] = "user";
  j["message"] = Json{{"role", "user"}, {"content", prompt.toStdString()}};
  return {dumpLine(j)};
}

CodexAppServerProtocol::CodexAppServerProtocol(std::optional<QString> cwd, const std::optional<QString>& model)
    : cwd_(std::move(cwd)), effort_(codexLadderEffort(model)) {}

// Sends one request and waits for the response with the same id. The wait ends in one of three
// ways: consume() gives the response, ended() gives none, or the timer gives none. A returned
// object may still be an error response, which the caller has to check for.
QCoro::Task<Json> CodexAppServerProtocol::_call(std::shared_ptr<ResidentEngine> e, QString method, Json params,
                                                int waitMs) {
  co_await NextLoopTurn{};
  const int64_t id = ++nextId_;
  Pending<std::optional<Json>> answer;
  pending_.emplace(id, answer);
  Json j;
  j["id"] = id;
  j["method"] = method.toStdString();
  j["params"] = std::move(params);
  std::optional<QString> writeError;
  try {
    if (e->dead()) throw failure(QStringLiteral("resident engine is dead"));
    e->_write(dumpLine(j));
  } catch (const std::exception& ex) {
    writeError = QString::fromUtf8(ex.what());
  }
  if (writeError) {
    // Each way out removes the entry, so `pending_` holds only calls still waiting.
    pending_.erase(id);
    if (e->exitValue()) {
      throw failure(QStringLiteral("codex 프로세스가 %1 응답 전에 종료 (exit %2)").arg(method).arg(*e->exitValue()));
    }
    throw failure(*writeError);
  }
  answer.giveAfter(waitMs, std::nullopt);
  const std::optional<Json> r = co_await answer;
  pending_.erase(id);
  if (r) co_return *r;
  // None stands for both a dead process and a timeout; the engine's state tells which message
  // fits.
  if (e->dead()) {
    throw failure(QStringLiteral("codex 프로세스가 %1 응답 전에 종료 (exit %2)")
                      .arg(method, e->exitValue() ? QString::number(*e->exitValue()) : QStringLiteral("?")));
  }
  throw failure(QStringLiteral("codex %1 응답 시간 초과 (%2 s)").arg(method).arg(waitMs / 1000));
}

// The order matters: the `initialize` response must arrive before the `initialized` note, and
// `thread/start` comes last because it yields the thread id that encodeTurn() puts into each turn.
// Any failure throws, and start() then closes the engine.
QCoro::Task<void> CodexAppServerProtocol::handshake(std::shared_ptr<ResidentEngine> e) {
  Json info;
  info["clientInfo"] = Json{{"name", "torvane"}, {"title", "torvane"}, {"version", "1"}};
  const QString initialize = QStringLiteral("initialize");
  const Json init = co_await _call(e, initialize, info, initializeWaitMs);
  if (const Json* err = member(init, "error")) {
    throw failure(QStringLiteral("codex initialize 실패: ") + jsonText(*err));
  }
  Json note;
  // A notification has no id, so no response is awaited.
  note["method"] = "initialized";
  note["params"] = Json::object();
  e->_write(dumpLine(note));
  Json params = Json::object();
  if (cwd_) params["cwd"] = cwd_->toStdString();
  params["approvalPolicy"] = "never";
  params["sandbox"] = "danger-full-access";
  const QString threadStart = QStringLiteral("thread/start");
  const Json started = co_await _call(e, threadStart, params, threadStartWaitMs);
  if (const Json* err = member(started, "error")) {
    throw failure(QStringLiteral("codex thread/start 실패: ") + jsonText(*err));
  }
  std::optional<QString> tid;
  // The id is accepted in two places: `result.thread.id` first, then `result.threadId`.
  if (const Json* result = objectOf(started, "result")) {
    if (const Json* thread = objectOf(*result, "thread")) tid = textOf(*thread, "id");
    if (!tid) tid = textOf(*result, "threadId");
  }
  if (!tid) throw failure(QStringLiteral("codex thread/start 응답에 threadId 없음"));
  threadId_ = tid;
}

QStringList CodexAppServerProtocol::encodeTurn(const QString& prompt) {
  Json params;
  params["threadId"] = threadId_.value_or(QString()).toStdString();
  params["input"] = Json::array({Json{{"type", "text"}, {"text", prompt.toStdString()}}});
  if (effort_) params["effort"] = effort_->toStdString();
  Json j;
  // Takes its id from the same counter as _call() but registers nothing in `pending_`; the
  // response is swallowed at the end of consume(), and the turn's progress comes through the other
  // lines.
  j["id"] = ++nextId_;
  j["method"] = "turn/start";
  j["params"] = std::move(params);
  return {dumpLine(j)};
}

bool CodexAppServerProtocol::consume(ResidentEngine& e, const QString& line) {
  // Lines without an id are notifications; they go on to the turn's parser.
  if (!line.contains(QLatin1String("\"id\""))) return false;
  const std::optional<Json> j = parseJsonObjectLine(line.toStdString());
  if (!j) return false;
  const Json* id = member(*j, "id");
  // A method together with an id is a request from the process, not a response. It expects an
  // answer under its own id. This test must come before the lookup, since those ids are numbered
  // by the other side and could equal one of ours.
  if (j->contains("method") && id) {
    _answerRequest(e, *j);
    return true;
  }
  if (!id || !id->is_number_integer()) return false;
  auto it = pending_.find(id->get<int64_t>());
  if (it != pending_.end() && !it->second.done()) {
    it->second.give(*j);
    return true;
  }
  // A response nobody waits for, such as that of `turn/start` or one arriving after its timeout,
  // is still protocol traffic and is kept from the parser.
  return j->contains("result") || j->contains("error");
}

// Answers without asking the user. Each request kind wants its own result shape, so the branches
// can't be merged: the two `item/...` approvals use `acceptForSession`, the two older-style names
// `approved_for_session`, and a permissions request gets back the permissions it named.
void CodexAppServerProtocol::_answerRequest(ResidentEngine& e, const Json& msg) {
  const QString method = textOr(msg, "method");
  Json out;
  out["id"] = msg["id"];
  if (method == QLatin1String("item/commandExecution/requestApproval") ||
      method == QLatin1String("item/fileChange/requestApproval")) {
    out["result"] = Json{{"decision", "acceptForSession"}};
  } else if (method == QLatin1String("execCommandApproval") || method == QLatin1String("applyPatchApproval")) {
    out["result"] = Json{{"decision", "approved_for_session"}};
  } else if (method == QLatin1String("item/permissions/requestApproval")) {
    Json perms = Json::object();
    if (const Json* params = objectOf(msg, "params")) {
      if (const Json* p = objectOf(*params, "permissions")) perms = *p;
    }
    out["result"] = Json{{"permissions", perms}, {"scope", "session"}};
  } else if (method == QLatin1String("mcpServer/elicitation/request")) {
    out["result"] = Json{{"action", "decline"}};
  } else if (method == QLatin1String("item/tool/requestUserInput")) {
    out["result"] = Json{{"answers", Json::object()}};
  } else {
    // -32601 is JSON-RPC's "method not found". Replying to unknown requests too keeps the process
    // from waiting for an answer that never comes.
    out["error"] = Json{{"code", -32601},
                        {"message", (QStringLiteral("torvane: ") + method + QStringLiteral(" 미지원")).toStdString()}};
  }
  e.log(QStringLiteral("resident: codex 요청 ") + method + QStringLiteral(" → ") +
        (out.contains("result") ? QStringLiteral("자동 승인") : QStringLiteral("미지원 응답")));
  try {
    e._write(dumpLine(out));
  } catch (const std::exception& ex) {
    e.log(QStringLiteral("resident: codex 요청 ") + method + QStringLiteral(" 응답 쓰기 실패: ") +
          QString::fromUtf8(ex.what()));
  }
}

// Wakes each open call with none. _onEnded() has already set the exit code and the dead flag, so
// _call() can name the exit in its error.
void CodexAppServerProtocol::ended(ResidentEngine&) {
  for (auto& [id, p] : pending_) p.give(std::nullopt);
}

// Nothing is sent here: the new effort goes out with the next `turn/start`. A name outside the
// effort list is refused, and the old effort stays.
QCoro::Task<bool> CodexAppServerProtocol::setModel(std::shared_ptr<ResidentEngine>, QString model) {
  const std::optional<QString> effort = codexLadderEffort(model);
  if (!effort) co_return false;
  effort_ = effort;
  co_return true;
}

// ---- the engine --------------------------------------------------------------------------------

std::function<qint64()>& ResidentEngine::clock() {
  // Returned by reference so that the function itself can be replaced. The default counts from its
  // first call and is unaffected by changes to the wall clock.
  static std::function<qint64()> c = [] {
    static QElapsedTimer t = [] {
      QElapsedTimer e;
      e.start();
      return e;
    }();
    return t.elapsed();
  };
  return c;
}

void ResidentEngine::touch() { lastUsed_ = clock()(); }

QCoro::Task<std::shared_ptr<ResidentEngine>> ResidentEngine::start(QString signature, Log log, Spawn spawn, QString key,
                                                                   std::unique_ptr<ResidentProtocol> proto) {
  co_await NextLoopTurn{};
  std::shared_ptr<ResidentEngine> e(new ResidentEngine());
  e->signature_ = std::move(signature);
  e->log_ = std::move(log);
  e->key_ = std::move(key);
  e->proto_ = proto ? std::move(proto) : std::make_unique<ClaudeResidentProtocol>();
  e->touch();
  // The callbacks hold the engine weakly. The engine owns the process, so a strong reference in
  // the process's callbacks would form a cycle and neither would be freed.
  std::weak_ptr<ResidentEngine> w = e;
  // No temporaries inside co_await expressions: GCC 12 may destroy them twice.
  const CliProcess::LineHandler onLine = [w](const QString& line) {
    if (auto s = w.lock()) s->_onLine(line);
  };
  e->process_ = co_await spawn(onLine);
  if (!e->process_) throw failure(QStringLiteral("stdio is not connected"));
  if (!e->process_->running()) {
    // Ended before anyone listened: its code is what exitCode() gives.
    const int code = co_await e->process_->exitCode();
    e->_onEnded(code);
  } else {
    e->process_->setOnFinished([w](int code, bool) {
      if (auto s = w.lock()) s->_onEnded(code);
    });
  }
  e->log(QStringLiteral("resident: 스레드 ") + e->key_ + QStringLiteral(" 엔진 기동 pid=") + QString::number(e->pid()) +
         QStringLiteral(" proto=") + e->proto_->name());
  std::optional<QString> error;
  std::exception_ptr ep;
  try {
    co_await e->proto_->handshake(e);
  } catch (const std::exception& ex) {
    error = QString::fromUtf8(ex.what());
    // co_await isn't allowed inside a catch block, so the exception is kept, the engine is closed
    // below and only then is it rethrown.
    ep = std::current_exception();
  }
  if (!error) co_return e;
  QString line = QStringLiteral("resident: 스레드 ") + e->key_ + QStringLiteral(" 핸드셰이크 실패 (") + *error +
                 QLatin1Char(')');
  if (const QString err = e->stderrText(); !err.isEmpty()) {
    line += QStringLiteral(" err=\"") + err.right(400) + QLatin1Char('"');
  }
  e->log(line);
  // With an empty killer close() ignores `force` and closes the input instead, leaving the process
  // up to 5 s to end before it is stopped.
  const KillTree none;
  co_await e->close(true, none);
  std::rethrow_exception(ep);
}

ResidentEngine::~ResidentEngine() = default;

QString ResidentEngine::stderrText() const {
  if (!process_) return {};
  QString s = process_->errorText();
  // Error output above 8000 characters is cut to its last 4000, as the end usually tells why a
  // process stopped.
  if (s.size() > 8000) s = s.right(4000);
  return s.trimmed();
}

void ResidentEngine::_write(const QString& line) {
  if (!process_) throw failure(QStringLiteral("stdio is not connected"));
  if (!process_->writeInput(line.toUtf8() + '\n')) throw failure(QStringLiteral("the engine's input is closed"));
}

// Throws when the engine is dead or a turn is running, so there is at most one turn at a time. A
// failed write also marks the engine dead, because part of the turn may already have been sent.
Pending<bool> ResidentEngine::_beginTurn(const QString& prompt, AiStreamParser* parser, OnChange onChange) {
  if (dead_) throw failure(QStringLiteral("resident engine is dead"));
  if (turn_) throw failure(QStringLiteral("resident engine is busy"));
  touch();
  // The turn is in place before its first line is written, so output that follows finds a parser.
  turn_.emplace(Turn{parser, std::move(onChange), Pending<bool>{}});
  const Pending<bool> ended = turn_->ended;
  try {
    for (const QString& line : proto_->encodeTurn(prompt)) _write(line);
  } catch (const std::exception& e) {
    turn_.reset();
    dead_ = true;
    throw failure(QStringLiteral("resident engine stdin closed: ") + QString::fromUtf8(e.what()));
  }
  return ended;
}

// The parser is used by pointer and must outlive the turn. The returned task also completes
// normally when the process dies or the engine is closed mid-turn, so the caller must look at
// dead() or the parser to know whether the answer is whole. Only a turn that couldn't begin
// throws.
QCoro::Task<void> ResidentEngine::runTurn(QString prompt, AiStreamParser* parser, OnChange onChange) {
  std::optional<QString> refused;
  std::optional<Pending<bool>> ended;
  try {
    ended = _beginTurn(prompt, parser, std::move(onChange));
  } catch (const std::exception& e) {
    refused = QString::fromUtf8(e.what());
  }
  // Keeps the engine alive across the wait even if the pool drops it meanwhile.
  auto self = shared_from_this();
  if (refused) {
    co_await NextLoopTurn{};
    throw failure(*refused);
  }
  co_await *ended;
  turns_ += 1;
  touch();
}

void ResidentEngine::_onLine(const QString& line) {
  if (proto_->consume(*this, line)) return;
  // Output between turns has no parser and is dropped.
  if (!turn_) return;
  AiStreamParser* parser = turn_->parser;
  try {
    // Feeding the parser or calling `onChange` may end the turn, for instance through close(), so
    // `turn_` is tested again before each further use. A line that makes either of them throw is
    // skipped and the turn goes on.
    if (parser->feed(line) && turn_ && turn_->onChange) turn_->onChange();
  } catch (...) {
    return;
  }
  if (turn_ && parser->done()) _finishTurn();
}

void ResidentEngine::_finishTurn() {
  // No control answer can come from a dead engine, so a waiting model switch fails now and not at
  // its timeout.
  if (dead_) {
    for (auto& [id, p] : pendingControl) p.give(false);
  }
  if (!turn_) return;
  // The copy outlives the reset. Waiters resume from the event loop, after `turn_` is empty, so
  // they can begin the next turn at once.
  const Pending<bool> ended = turn_->ended;
  turn_.reset();
  ended.give(true);
}

void ResidentEngine::_onEnded(int code) {
  // State is set before anyone is woken: the woken code reads the exit value and the dead flag.
  exitValue_ = code;
  dead_ = true;
  exitCode_.give(code);
  proto_->ended(*this);
  _finishTurn();
}

void ResidentEngine::markDead() {
  dead_ = true;
  _finishTurn();
}

// Switches the model without restarting the process. A model already set needs no message. On
// failure `model` keeps its old value.
QCoro::Task<bool> ResidentEngine::setModel(QString wanted) {
  auto self = shared_from_this();
  if (dead_) co_return false;
  if (model == wanted) co_return true;
  const bool ok = co_await proto_->setModel(self, wanted);
  if (ok) {
    model = wanted;
    log(QStringLiteral("resident: 스레드 ") + key_ + QStringLiteral(" 모델 → ") + wanted +
        QStringLiteral(" (set_model, 같은 pid=") + QString::number(pid()) + QLatin1Char(')'));
  } else {
    log(QStringLiteral("resident: 스레드 ") + key_ + QStringLiteral(" set_model ") + wanted +
        QStringLiteral(" 실패/무응답 — 콜드로 간다"));
  }
  co_return ok;
}

// Does nothing when the engine is already dead with no turn. Otherwise it marks the engine dead
// first, so that no new turn can begin, then ends the running one. It doesn't wait for the process
// to exit.
QCoro::Task<void> ResidentEngine::close(bool force, KillTree killTree) {
  if (dead_ && !turn_) co_return;
  auto self = shared_from_this();
  dead_ = true;
  _finishTurn();
  if (process_) {
    // An immediate kill needs both `force` and a killer; otherwise closing the input lets the
    // process finish by itself.
    if (force && killTree) {
      killTree(*process_);
    } else {
      process_->closeInput();
      // A graceful end gets 5 s; the timer keeps the engine (and its process) until then.
      QTimer::singleShot(5000, [self, killTree] {
        CliProcess* p = self->process_.get();
        if (!p || !p->running()) return;
        if (killTree) {
          killTree(*p);
        } else {
          p->stop();
        }
      });
    }
  }
  log(QStringLiteral("resident: 스레드 ") + key_ + QStringLiteral(" 엔진 종료 (force=") +
      (force ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", turns=") +
      QString::number(turns_) + QLatin1Char(')'));
}

// ---- the pool ----------------------------------------------------------------------------------

MemoryReader MemoryReader::system() {
  return MemoryReader{[] { return SystemMemory::total(); }, [] { return SystemMemory::available(); }};
}

ResidentPool::ResidentPool(ResidentEngine::Log log, MemoryReader memory)
    : log_(std::move(log)), memory_(std::move(memory)) {
  cap_ = capForRam(memory_.total ? memory_.total() : std::nullopt);
}

// Stops the processes directly, as the coroutine close() with its 5 s timer needs a running event
// loop.
ResidentPool::~ResidentPool() {
  for (auto& [key, e] : engines_) {
    if (CliProcess* p = e->process()) p->stop();
  }
}

// Total memory less the reserve, divided by the allowance per engine, and at least 2. With 8192
// MiB: (8192 - 500) / 600 gives 12; with 1024 MiB the quotient is 0 and the cap is 2. Unknown
// memory gives 4.
int ResidentPool::capForRam(std::optional<qint64> total) {
  if (!total) return 4;
  const qint64 n = (*total - kReserveBytes) / kEngineBytes;
  return static_cast<int>(std::max<qint64>(n, 2));
}

// Returns null for an unknown key and for a dead engine, which it also removes, so a caller never
// gets one that was dead at lookup.
std::shared_ptr<ResidentEngine> ResidentPool::operator[](const QString& key) {
  auto it = std::find_if(engines_.begin(), engines_.end(), [&](const auto& p) { return p.first == key; });
  if (it == engines_.end()) return nullptr;
  if (it->second->dead()) {
    engines_.erase(it);
    return nullptr;
  }
  return it->second;
}

QStringList ResidentPool::keys() const {
  QStringList out;
  for (const auto& [key, e] : engines_) out << key;
  return out;
}

void ResidentPool::removeKey(const QString& key) {
  std::erase_if(engines_, [&](const auto& p) { return p.first == key; });
}

// The close runs detached; its coroutine holds the engine, so the caller may drop its own
// reference.
void ResidentPool::closeLater(const std::shared_ptr<ResidentEngine>& e, const KillTree& killTree) {
  torvane::app::detach(e->close(false, killTree), QStringLiteral("resident close"), log_);
}

std::vector<std::shared_ptr<ResidentEngine>> ResidentPool::idleOldestFirst() const {
  std::vector<std::shared_ptr<ResidentEngine>> idle;
  for (const auto& [key, e] : engines_) {
    if (!e->busy()) idle.push_back(e);
  }
  // Equal times keep insertion order, so the choice of victim is predictable.
  std::stable_sort(idle.begin(), idle.end(),
                   [](const auto& a, const auto& b) { return a->lastUsed() < b->lastUsed(); });
  return idle;
}

// An engine under the same key is replaced before the cap is checked, so a replacement doesn't
// cost another thread its engine. Putting in the same engine again doesn't close it.
void ResidentPool::put(std::shared_ptr<ResidentEngine> engine, KillTree killTree) {
  const QString key = engine->key();
  if (auto it = std::find_if(engines_.begin(), engines_.end(), [&](const auto& p) { return p.first == key; });
      it != engines_.end()) {
    auto old = it->second;
    engines_.erase(it);
    if (old != engine) closeLater(old, killTree);
  }
  while (static_cast<int>(engines_.size()) >= cap_) {
    const auto idle = idleOldestFirst();
    // Busy engines are never evicted; when all are busy the pool goes over its cap.
    if (idle.empty()) break;
    const auto& oldest = idle.front();
    removeKey(oldest->key());
    closeLater(oldest, killTree);
    if (log_) {
      log_(QStringLiteral("resident: 상한(%1) — 스레드 ").arg(cap_) + oldest->key() + QStringLiteral(" 엔진 정리"));
    }
  }
  engines_.emplace_back(key, std::move(engine));
  if (!sweepTimer_) {
    sweepTimer_ = std::make_unique<QTimer>();
    sweepTimer_->setInterval(sweepMs);
    // The sweep keeps the killer given by the put() that started the timer; later ones don't
    // change it.
    QObject::connect(sweepTimer_.get(), &QTimer::timeout, [this, killTree] { _sweepIdle(killTree); });
    sweepTimer_->start();
  }
}

QCoro::Task<void> ResidentPool::makeRoom(KillTree killTree) {
  while (static_cast<int>(engines_.size()) >= cap_) {
    // Read anew each round, because the pool may change while a close is awaited.
    const auto idle = idleOldestFirst();
    if (idle.empty()) co_return;
    const std::shared_ptr<ResidentEngine> oldest = idle.front();
    removeKey(oldest->key());
    if (log_)
      log_(QStringLiteral("resident: 상한(%1) — 스레드 ").arg(cap_) + oldest->key() + QStringLiteral(" 엔진 정리"));
    co_await oldest->close(false, killTree);
  }
}

// None means admitted, a text means refused. Unknown memory admits. Closed engines free memory
// only later, so each is credited with 600 MiB: with 400 MiB available, one gives 1000, still
// below 1100, and two give 1600, enough. Engines closed on the way stay closed even when the
// answer is a refusal.
std::optional<QString> ResidentPool::admit(KillTree killTree) {
  const std::optional<qint64> available = memory_.available ? memory_.available() : std::nullopt;
  if (!available || *available >= kAdmitBytes) return std::nullopt;
  qint64 closed = 0;
  for (const auto& e : idleOldestFirst()) {
    removeKey(e->key());
    closeLater(e, killTree);
    if (log_) log_(QStringLiteral("resident: 메모리 확보 — 스레드 ") + e->key() + QStringLiteral(" 엔진 정리"));
    ++closed;
    if (*available + kEngineBytes * closed >= kAdmitBytes) return std::nullopt;
  }
  return lowMemoryMessage();
}

QString ResidentPool::lowMemoryMessage() {
  return QStringLiteral(
      "메모리가 부족하여 방에서 대화를 생성할 수 없습니다. 사용 중인 다른 대화의 엔진이 정리되면 자동으로 "
      "가능해집니다 — 마지막 사용 시점부터 최대 30분이 걸릴 수 있습니다. 다른 프로그램을 닫아 메모리를 확보하면 "
      "즉시 다시 시도할 수 있습니다.");
}

QCoro::Task<void> ResidentPool::drop(QString key, KillTree killTree, bool force) {
  auto it = std::find_if(engines_.begin(), engines_.end(), [&](const auto& p) { return p.first == key; });
  if (it == engines_.end()) co_return;
  auto e = it->second;
  engines_.erase(it);
  co_await e->close(force, killTree);
}

QCoro::Task<void> ResidentPool::dropAll(KillTree killTree, bool force) {
  // Empties the pool before the first wait, so engines added meanwhile are neither touched nor
  // able to disturb the loop.
  auto all = std::exchange(engines_, {});
  for (auto& [key, e] : all) co_await e->close(force, killTree);
}

void ResidentPool::_reclaimIfLow(const KillTree& killTree) {
  const std::optional<qint64> available = memory_.available ? memory_.available() : std::nullopt;
  if (!available || *available >= kReserveBytes) return;
  const auto idle = idleOldestFirst();
  // Rounds up: 400 MiB short gives (400 + 600 MiB - 1 byte) / 600 MiB = 1. The shortfall can't
  // exceed the 500 MiB reserve, so one sweep closes a single engine here, and the next sweep
  // measures again.
  const qint64 want = (kReserveBytes - *available + kEngineBytes - 1) / kEngineBytes;
  const size_t n = std::min<size_t>(static_cast<size_t>(want), idle.size());
  for (size_t i = 0; i < n; ++i) {
    removeKey(idle[i]->key());
    closeLater(idle[i], killTree);
    if (log_)
      log_(QStringLiteral("resident: 여유 메모리 부족 — 스레드 ") + idle[i]->key() + QStringLiteral(" 엔진 정리"));
  }
}

void ResidentPool::_sweepIdle(KillTree killTree) {
  _reclaimIfLow(killTree);
  const qint64 now = ResidentEngine::clock()();
  // Iterates over a copy because removeKey() changes `engines_`; the copy also keeps each engine
  // alive for the round.
  const auto copy = engines_;
  for (const auto& [key, e] : copy) {
    if (e->dead()) {
      removeKey(key);
    } else if (!e->busy() && now - e->lastUsed() >= kIdleMs) {
      removeKey(key);
      closeLater(e, killTree);
      if (log_) log_(QStringLiteral("resident: 스레드 ") + key + QStringLiteral(" 유휴 30분 — 엔진 정리"));
    }
  }
  if (engines_.empty() && sweepTimer_) {
    // This may run inside the timer's own signal.
    QTimer* t = sweepTimer_.release();
    t->stop();
    t->deleteLater();
  }
}

}  // namespace torvane::app::chat
