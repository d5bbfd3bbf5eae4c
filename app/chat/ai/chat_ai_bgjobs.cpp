// The background-job watch of this AI side: a job's live mark and notes, and the follow-up turn
// in which the AI looks at an ended job's output and carries on; a room order waiting for the
// thread gets the follow-up's answer.
#include <QPointer>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

// The job watch works on the store and the failure log handed over here and calls back into this
// object as its side. A job's state then shows either as a mark set locally or, in a guest room,
// as a beat sent off through the client. The follow-up turn keeps the thread busy while it runs,
// and only after it is finished looks for a room order waiting on the thread and posts the turn's
// answer to it.
BgJobWatch::Deps ChatAi::bgDeps() {
  return BgJobWatch::Deps{.store = svc_.store(), .failures = failures_, .side = *this};
}

// ---- what the job watches ask -------------------------------------------------------------------

void ChatAi::showJobLive(const ChatThread& t, const BgJob& job) {
  const QString email = svc_.selfEmail().value_or(QString()).trimmed();
  // The mark is filed under this device's email, so without one, or outside a room, there is
  // nothing to show.
  if (!t.isRoom || email.isEmpty()) return;
  if (!svc_.store().isGuestRoom(t.id)) {
    live_.note(t.id, email, job.running(), svc_.selfVid(), job.label, svc_.selfDeviceName(), std::nullopt, job.id,
               true);
  } else {
    // This override cannot await, so the beat runs detached.
    svc_.detach(_sendJobBeat(t.id, job.id, job.label, job.running()), QStringLiteral("bgJobTick"));
  }
}

void ChatAi::postJobNote(const QString& threadId, const QString& text) {
  // The thread may be gone by now; its note is then dropped.
  if (const ChatThread* t = svc_.store().find(threadId))
    svc_.store().appendMessage(threadId, collab_.botMessage(*t, text));
}

QCoro::Task<void> ChatAi::followUpJob(QString threadId, BgJob job) {
  return _bgFollowUpTurn(std::move(threadId), std::move(job));
}

void ChatAi::detach(QCoro::Task<void> task, const QString& caller) { svc_.detach(std::move(task), caller); }

std::pair<std::optional<QString>, std::optional<QString>> ChatAi::roomBotOf(const ChatThread& room) const {
  return collab_.executingBot(room);
}

std::optional<QString> ChatAi::ownEmail() const { return svc_.selfEmail(); }

QCoro::Task<void> ChatAi::_bgFollowUpTurn(QString threadId, BgJob job) {
  // The object can be destroyed while the turn is awaited, so members are touched after a wait
  // only if this pointer is still set.
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  const QString outcome = job.vanished ? QStringLiteral("프로세스가 종료 기록 없이 사라졌습니다(비정상 종료 의심)")
                                       : QStringLiteral("exit ") +
                                             (job.exitCode ? QString::number(*job.exitCode) : QStringLiteral("?")) +
                                             QStringLiteral("로 끝났습니다");
  const QString text =
      QStringLiteral("[pelsune 자동] 백그라운드 작업 \"") + job.label + QStringLiteral("\"(job ") + job.id +
      QStringLiteral(")이 ") + outcome + QStringLiteral(". 로그: ") + job.outLog + QStringLiteral(", ") + job.errLog +
      QStringLiteral(
          ". 산출물을 직접 확인하고(있다고 가정하지 말 것) 하던 작업을 이어서 진행한 뒤 사용자에게 보고하세요. 이어갈 "
          "작업이 없으면 결과만 짧게 보고하세요.");
  const ChatThread* t = store.find(threadId);
  if (!t) co_return;
  // Marks where the turn's own messages begin: with 12 messages stored, the answer is searched
  // from index 12, so an older reply is not taken for it.
  const int64_t firstIndex = static_cast<int64_t>(t->messages.size());
  const int64_t since = now();
  BusyMark held = svc_.store().holdBusy(threadId);
  store.notifyThreads();
  try {
    TurnOptions o;
    co_await _runTurn(threadId, text, {}, o);
  } catch (const std::exception& e) {
    // A failed turn is only logged; the release and the order's answer below still follow.
    if (self) log(QStringLiteral("bgJob follow-up turn FAILED: ") + QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  held.release();
  _finishTurn(threadId);
  store.notifyThreads();
  if (!env_.pendingRoomOrderFor || !env_.postRoomOrderReply) co_return;
  const std::optional<QString> order = env_.pendingRoomOrderFor(threadId);
  if (!order) co_return;
  // Looked up again because the earlier pointer may not have survived the awaited turn.
  t = store.find(threadId);
  if (!t) co_return;
  const QString answer = lastPlainAssistantText(*t, firstIndex);
  const bool more = co_await bg_.hasLiveJob(threadId, since);
  if (!self) co_return;
  // With a job still live the answer goes out as progress (final is false), otherwise as the final
  // one.
  QCoro::Task<void> posted = env_.postRoomOrderReply(*order, threadId, answer, !more);
  co_await std::move(posted);
}

}  // namespace torvane::app::chat
