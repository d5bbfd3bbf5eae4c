// Stopping a running answer (the engine's whole process group, the remote calls of the thread,
// its live marks), regenerating the last answer, and asking the AI about a text.
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

int ChatAi::stopThread(const QString& cancelKey) {
  collab_.cancel(cancelKey);
  live_.foldOnStop(cancelKey);
  // The sub-calls first: remote ones, then this device's answers to the room's queries.
  const int count = runs_.cutRemotes(cancelKey, {"#fan#", "#aiq#", "#aio#"}) + _stopAnswers(cancelKey);
  return count + runs_.stop(cancelKey);
}

void ChatAi::dropThreadEngines(const QString& threadId) {
  if (env_.dropResident) svc_.detach(env_.dropResident(threadId), QStringLiteral("deleteThread"));
}

void ChatAi::clearTurns() {
  // The old account's runs are cut first: none of them may write into a thread of the next one.
  for (const QString& key : runs_.keys()) {
    if (const auto thread = threadOfCancelKey(key)) sessions_.markStopped(*thread);
    stopThread(key);
  }
  svc_.store().stopAllBusy();
  collab_.clear();
  sessions_.clear();
  if (engines_.hasResidents()) {
    svc_.detach(engines_.residents().dropAll(EngineRuns::killTree(), true), QStringLiteral("clearTurns"));
  }
  live_.clear();
  setupHint_.reset();
  emit changed();
}

int ChatAi::_stopAnswers(const QString& threadId) { return runs_.stopProcesses(threadId, {"#aiq#", "#aio#"}); }

bool ChatAi::isThreadBusy(const QString& threadId) const { return svc_.store().isThreadBusy(threadId); }

void ChatAi::stop(const QString& threadId) {
  ChatStore& store = svc_.store();
  sessions_.markStopped(threadId);  // no resume retry after a stop
  if (!store.isClient() && !store.isGuestRoom(threadId)) {
    const int n = stopThread(threadId);
    log(QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 %2개").arg(threadId).arg(n));
    store.stopBusy(threadId);
    _finishTurn(threadId);
    store.notifyThreads();
    svc_.detach(_noteDetachedJobs(threadId), QStringLiteral("stop"));
    return;
  }
  runs_.stopGuestTurn(threadId);
  _stopAnswers(threadId);
  live_.foldOnStop(threadId);
  // A client's send holds the thread too: a stop frees it whoever holds it.
  store.stopBusy(threadId);
  _finishTurn(threadId);
  store.notifyThreads();
  auto call = [](QPointer<ChatAi> ai, ChatService* svc, QString id) -> QCoro::Task<void> {
    try {
      co_await svc->client().threadCall(id, QStringLiteral("POST"), QStringLiteral("/stop?id=") + id);
    } catch (const std::exception& e) {
      if (ai)
        ai->log(
            QStringLiteral("§6bm.3 ⏹(%1) 호스트 중지 요청 실패: %2").arg(id, QString::fromUtf8(e.what())));
    }
  };
  svc_.detach(call(QPointer<ChatAi>(this), &svc_, threadId), QStringLiteral("stop"));
}

QCoro::Task<void> ChatAi::_noteDetachedJobs(QString threadId) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  if (!store.find(threadId) || !env_.runningJobLabels) co_return;
  const std::optional<QString> dir = store.dir();
  if (!dir) co_return;
  QStringList labels;
  try {
    labels = co_await env_.runningJobLabels(*dir, threadId);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self || labels.isEmpty()) co_return;
  const QString note = QStringLiteral(
                           "정지했습니다. 다만 떼어 놓은 백그라운드 작업 %1개는 계속 돕니다 — %2. "
                           "이것까지 멈추려면 말씀해 주십시오.")
                           .arg(labels.size())
                           .arg(labels.join(QStringLiteral(", ")));
  _postNote(threadId, note);
}

// ---- regenerate -----------------------------------------------------------------------------

QCoro::Task<void> ChatAi::regenerate() {
  const ChatThread* t = svc_.store().current();
  if (!t || svc_.store().isThreadBusy(t->id)) co_return;
  const QString id = t->id;
  clearSetupHint();
  const std::function<QCoro::Task<void>()> run = [this, id]() -> QCoro::Task<void> {
    if (!isRemote(id)) {
      co_await _regenInThread(id);
      co_return;
    }
    QPointer<ChatAi> self(this);
    json reply = co_await svc_.client().threadCall(id, QStringLiteral("POST"), QStringLiteral("/regen?id=") + id);
    if (self) svc_.client().applyRemoteThread(std::move(reply), id);
  };
  co_await _holdTicket(id, run);
}

QCoro::Task<void> ChatAi::regenerateInThread(QString threadId) {
  if (!svc_.store().find(threadId) || svc_.store().isThreadBusy(threadId)) co_return;
  // The host's regenerate holds the thread like every other turn of the room.
  const std::function<QCoro::Task<void>()> run = [this, threadId]() -> QCoro::Task<void> {
    co_await _regenInThread(threadId);
  };
  co_await _holdTicket(threadId, run);
}

QCoro::Task<void> ChatAi::_regenInThread(QString threadId) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  // The last user message stays, what follows it goes (in memory; the new answer is saved).
  const std::optional<ChatMessage> asked = store.takeLastAsk(threadId);
  if (!asked) co_return;
  // A warm engine that saw the removed reply must not answer again.
  if (env_.dropResident) co_await env_.dropResident(threadId);
  if (!self || !store.touch(threadId, kUnsavedRevision)) co_return;
  TurnOptions o;
  o.clientMsgId = asked->clientMsgId;
  o.sender = asked->sender;
  o.quotes = asked->quotes;
  co_await _runTurn(threadId, asked->text, asked->attachments, o);
}

QCoro::Task<void> ChatAi::askAiAbout(QString text) {
  const QString about = text.trimmed();
  if (about.isEmpty()) co_return;
  co_await svc_.store().newThread();
  co_await svc_.client().send(QStringLiteral("다음 내용에 대해 알려줘:\n\n") + about);
}

bool ChatAi::isRemote(const QString& threadId) const {
  return svc_.store().isClient() || svc_.store().isGuestRoom(threadId);
}

}  // namespace torvane::app::chat
