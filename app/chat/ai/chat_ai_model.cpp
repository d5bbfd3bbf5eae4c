// Each thread's model for the configured engine: pinned, stepped up or down the engine's
// ladder, or switched while an answer runs (which answers again); every change goes to
// model_feedback.jsonl. Changing the engine forgets every session and warm engine.
#include <QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

namespace {

bool inList(const QList<ModelChoice>& list, const QString& id) { return modelChoiceOf(list, id).has_value(); }

// Searches from the newest message back and returns a pointer into t.messages, or null when no
// message has the role. The pointer holds only until that list changes, so callers copy what they
// need before they change the thread.
template <class Thread>
auto* lastOfRole(Thread& t, ChatRole role) {
  for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
    if (it->role == role) return &*it;
  }
  return static_cast<decltype(&*t.messages.rbegin())>(nullptr);
}

// The body of a remote model change.
json modelOp(const char* op, const std::optional<QString>& model, const std::optional<QString>& why) {
  json body = json::object();
  body["op"] = op;
  if (model) body["model"] = model->toStdString();
  if (why) body["why"] = why->toStdString();
  return body;
}

}  // namespace

std::optional<QString> ChatAi::modelForTurn(const ChatThread& t) {
  if (t.modelChoice == QLatin1String("auto")) return std::nullopt;
  return t.modelChoice;
}

// A pin is used only when this engine lists it. After a change of engine, a pin of "sonnet" that
// the new list lacks gives no value, while the thread keeps the pin.
std::optional<QString> ChatAi::modelFor(const ChatThread& t, const AiEngineSpec& row) {
  const std::optional<QString> m = modelForTurn(t);
  if (m && inList(row.modelChoices(), *m)) return m;
  return std::nullopt;
}

// Finds the rung a step starts from: the model the last reply names or, without one, the automatic
// model or the pin. An id outside the list, such as one left from another engine, gives way to a
// fixed rung for the engine kind, else to the first in the list.
QString ChatAi::_ladderBase(const ChatThread& t, const ChatMessage* reply, const QList<ModelChoice>& list) const {
  QString base = reply && reply->model                    ? *reply->model
                 : t.modelChoice == QLatin1String("auto") ? t.autoModel
                                                          : t.modelChoice;
  if (inList(list, base)) return base;
  switch (engineSpec().kind) {
    case AiEngineKind::claude: return QStringLiteral("sonnet");
    case AiEngineKind::codex: return QStringLiteral("medium");
    case AiEngineKind::antigravity: return QStringLiteral("gemini-3.8-flash-medium");
    default: break;
  }
  return list.isEmpty() ? QString() : list.first().id;
}

// The host's copy is changed through its route; false when the host could not be reached.
QCoro::Task<bool> ChatAi::_remoteThreadModel(QString threadId, json body) {
  try {
    co_await svc_.client().threadCall(threadId, QStringLiteral("POST"), QStringLiteral("/thread/model?id=") + threadId,
                                      body);
    co_return true;
  } catch (const std::exception& e) {
    log(QStringLiteral("thread model %1 failed: %2").arg(threadId, QString::fromUtf8(e.what())));
    co_return false;
  }
}

// The id is checked against kAllModelTierKeys, not the current engine's list, so a thread can hold
// a pin this engine lacks; modelFor then leaves it out. For a remote thread the host is asked
// first, and the local copy changes only when that call succeeded.
QCoro::Task<void> ChatAi::setThreadModel(QString threadId, QString model, QString why) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (model != QLatin1String("auto") && !kAllModelTierKeys().contains(model)) co_return;
  const bool remote = isRemote(threadId);
  if (remote) {
    const bool sent = co_await _remoteThreadModel(threadId, modelOp("set", model, std::nullopt));
    if (!self) co_return;
    if (!sent) {
      store.notifyThreads();
      co_return;
    }
  }
  // A client's copy follows the host's change in memory; the host's copy is saved.
  const std::optional<QString> old = store.chooseModel(threadId, model, remote ? kInMemory : kNewRevision);
  if (!old) {
    store.notifyThreads();
  } else if (!remote) {
    logModelFeedback(threadId, *old, QStringLiteral("set"), why, model);
  }
}

// Steps up from the model of the last reply, pins the higher rung and asks the last question
// again. Nothing happens while the thread is busy, before the first reply, or when there is no
// higher rung.
QCoro::Task<void> ChatAi::raiseThreadModel(QString threadId, QString why) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (isRemote(threadId)) {
    co_await _remoteThreadModel(threadId, modelOp("up", std::nullopt, why));
    if (self) store.notifyThreads();
    co_return;
  }
  const ChatThread* t = store.find(threadId);
  if (!t || svc_.store().isThreadBusy(threadId)) co_return;
  const ChatMessage* reply = lastOfRole(*t, ChatRole::assistant);
  if (!reply) co_return;
  const QList<ModelChoice>& list = engineSpec().modelChoices();
  if (list.isEmpty()) co_return;
  const QString base = _ladderBase(*t, reply, list);
  const std::optional<QString> up = ladderUp(list, base);
  if (!up || !inList(list, *up)) co_return;
  store.setModel(threadId, *up, true);
  logModelFeedback(threadId, base, QStringLiteral("up"), why, up);
  co_await _redoTurnWithModel(threadId, *up);
}

// Unlike raising, this asks nothing again: the lower rung is only pinned, so a busy thread or one
// without a reply is accepted too.
QCoro::Task<void> ChatAi::lowerThreadModel(QString threadId, QString why) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (isRemote(threadId)) {
    co_await _remoteThreadModel(threadId, modelOp("down", std::nullopt, why));
    if (self) store.notifyThreads();
    co_return;
  }
  const ChatThread* t = store.find(threadId);
  if (!t) co_return;
  const ChatMessage* reply = lastOfRole(*t, ChatRole::assistant);
  const QList<ModelChoice>& list = engineSpec().modelChoices();
  if (list.isEmpty()) co_return;
  const QString base = _ladderBase(*t, reply, list);
  const std::optional<QString> down = ladderDown(list, base);
  // Logged before the test for a lower rung, so a request that finds none is still recorded, as a
  // line without "to".
  logModelFeedback(threadId, base, QStringLiteral("down"), why, down);
  if (!down) {
    store.notifyThreads();
    co_return;
  }
  store.setModel(threadId, *down);
}

// Only ids in the current engine's list are accepted here. An idle thread just gets the new pin; a
// busy one has its run stopped, is waited for, and is then asked the same question again.
QCoro::Task<void> ChatAi::switchModelNow(QString threadId, QString model, QString why) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (isRemote(threadId)) {
    co_await _remoteThreadModel(threadId, modelOp("switch", model, why));
    if (self) store.notifyThreads();
    co_return;
  }
  const ChatThread* t = store.find(threadId);
  if (!t || !inList(engineSpec().modelChoices(), model)) co_return;
  const QString old = t->modelChoice;
  store.setModel(threadId, model);
  logModelFeedback(threadId, old, QStringLiteral("switch"), why, model);
  if (!svc_.store().isThreadBusy(threadId)) {
    store.notifyThreads();
    co_return;
  }
  const int n = stopThread(threadId);
  log(QStringLiteral("§6bz-148 switch(%1 → %2) — 끊은 실행 %3개, 턴 종료 대기").arg(threadId, model).arg(n));
  store.notifyThreads();
  // Turns the wait into a number of polls, at least one: a wait of 20000 and a step of 100 give
  // 200. The inner max keeps a step of zero from dividing by zero.
  const int steps = std::max(1, env_.switchWaitMs / std::max(1, env_.switchStepMs));
  for (int i = 0; i < steps && svc_.store().isThreadBusy(threadId); ++i) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(env_.switchStepMs));
    if (!self) co_return;
  }
  // Past the limit the new pin stays, but the question is not asked again, since that run would
  // overlap the turn still ending.
  if (svc_.store().isThreadBusy(threadId)) {
    log(QStringLiteral("§6bz-148 switch(%1): 턴이 20초 안에 접히지 않아 다시 받기를 건너뜀 — 급 고정만").arg(threadId));
    store.notifyThreads();
    co_return;
  }
  // The stopped answer goes: the last assistant message, when it is one of the last two.
  const bool present = store.dropStoppedAnswer(threadId);

  if (!present) co_return;
  co_await _redoTurnWithModel(threadId, model);
}

QCoro::Task<void> ChatAi::_redoTurnWithModel(QString threadId, QString model) {
  ChatStore& store = svc_.store();
  const ChatThread* t = store.find(threadId);
  if (!t) co_return;
  const ChatMessage* asked = lastOfRole(*t, ChatRole::user);
  if (!asked || svc_.store().isThreadBusy(threadId)) co_return;
  // asked points into the thread's messages, which can change while the new turn runs, so its
  // fields are copied out first.
  const QString text = asked->text;
  const QStringList atts = asked->attachments;
  TurnOptions o;
  o.sender = asked->sender;
  o.quotes = asked->quotes;
  o.kind = QStringLiteral("model_redo");
  o.modelRedo = model;
  // o is captured by reference, and the captures live in run itself, not in the coroutine it
  // starts. Both are locals of this frame, so the turn has to be awaited here; a detached start
  // would leave them dangling.
  const std::function<QCoro::Task<void>()> run = [this, threadId, text, atts, &o]() -> QCoro::Task<void> {
    co_await _runTurn(threadId, text, atts, o);
  };
  co_await _holdTicket(threadId, run);
}

// Appends one JSON object per line, with the keys in the order they are set. "to" and "why" are
// left out when there is no target or no reason, and without a support folder nothing is written.
void ChatAi::logModelFeedback(const QString& threadId, const QString& from, const QString& op, const QString& why,
                              const std::optional<QString>& to) {
  const auto dir = svc_.env().files().supportDir();
  if (!dir) return;
  nlohmann::ordered_json o;
  o["ts"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  o["thread"] = threadId.toStdString();
  o["op"] = op.toStdString();
  o["from"] = from.toStdString();
  if (to) o["to"] = to->toStdString();
  if (!why.isEmpty()) o["why"] = why.toStdString();
  QFile f(*dir + QStringLiteral("/model_feedback.jsonl"));
  // dump() without an indent escapes line breaks inside strings, so a reason of several lines
  // still takes one line of the file.
  const QByteArray line = QByteArray::fromStdString(o.dump()) + '\n';
  if (!f.open(QIODevice::Append | QIODevice::WriteOnly) || f.write(line) != line.size() || !f.flush()) {
    log(QStringLiteral("model_feedback 기록 실패: ") + f.errorString());
  }
}

QCoro::Task<bool> ChatAi::setEngine(QString engineId, QString customCommand) {
  ChatStore& store = svc_.store();
  const QString id = AiEngineSpec::byId(engineId).id;
  store.changeSettings([&](ChatSettings& s) {
    s.aiEngine = id;
    s.customAiCommand = customCommand.trimmed();
  });
  // Runs after the settings change, so an engine planned from here on is of the new kind.
  if (env_.dropAllResidents) env_.dropAllResidents();
  sessions_.dropSessions();
  store.saveConfig();
  store.notifyThreads();
  emit changed();
  co_return true;
}

}  // namespace torvane::app::chat
