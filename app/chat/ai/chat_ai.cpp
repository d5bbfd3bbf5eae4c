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

namespace {

// A user message stored as it is (no turn runs for it), `at` its human time.
void storeWithoutTurn(ChatStore& store, const QString& threadId, ChatMessage m, int64_t at) {
  store.postByPerson(threadId, std::move(m), at);
}

}  // namespace

// A ChatSetupNeeded speaks with its own message; anything else gets the prefix before what(), read
// as UTF-8. _noteTurnFailure posts the result as a warning, and _noteRunFailure uses it for
// failures other than set-up.
QString turnFailureText(const std::exception& e) {
  if (const auto* s = dynamic_cast<const ChatSetupNeeded*>(&e)) return s->message();
  return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
}

// Sets the clock and the engine environment. Hooks that are still empty after this are filled in
// by the ChatAi constructor.
ChatAiEnv ChatAiEnv::appDefaults() {
  ChatAiEnv e;
  e.now = [] { return nowSecs(); };
  e.engineEnv = QProcessEnvironment::systemEnvironment();
  return e;
}

// C++ builds the members in the order the class declares them, whatever order is written here, so
// a part that another one needs while being built must be declared before it. The lambdas capture
// this and read env_ when called, so a later change of livePruneMs is seen at the next call.
ChatAi::ChatAi(ChatService& svc, ChatAiEnv env)
    : svc_(svc),
      env_(std::move(env)),
      failures_([this](QString line) { log(line); }, std::chrono::minutes(1)),
      live_(
          svc.store(), [this] { return now(); }, [this] { return env_.livePruneMs; }),
      rules_(ruleDeps()),
      canon_(
          svc.store(), [this] { return now(); }, [this](const QString& line) { log(line); }),
      engines_(engineDeps()),
      sessions_(sessionDeps()),
      meetingGuide_(meetingGuideDeps()),
      collab_(collabDeps()),
      bg_(bgDeps()),
      talk_(talkDeps()) {
  svc_.setAi(this);
  // This and the hooks below are filled in only when they are empty, so an env that comes with its
  // own hooks keeps them.
  if (!env_.dropResident) {
    // The body runs on as a coroutine and reads this from the closure after the call began, which
    // holds because the closure is stored in env_. The id is taken by value so that the coroutine
    // frame owns it.
    env_.dropResident = [this](QString id) -> QCoro::Task<void> {
      const KillTree kt = EngineRuns::killTree();
      co_await engines_.residents().drop(id, kt, true);
    };
  }
  if (!env_.dropAllResidents) {
    env_.dropAllResidents = [this] {
      // The hook returns nothing to wait for: the drop runs on as a detached task, so the
      // residents may still be there when the caller goes on.
      svc_.detach(engines_.residents().dropAll(EngineRuns::killTree(), true), QStringLiteral("residents"));
    };
  }
  // A sub-room's background work answers the room order waiting for it.
  if (!env_.pendingRoomOrderFor) {
    env_.pendingRoomOrderFor = [this](const QString& subRoomId) { return collab_.roomOrderFor(subRoomId); };
  }
  if (!env_.postRoomOrderReply) {
    env_.postRoomOrderReply = [this](QString qid, QString subRoomId, QString text, bool final) {
      return collab_.postRoomOrderReply(std::move(qid), std::move(subRoomId), std::move(text), final);
    };
  }
  if (!env_.runningJobLabels) {
    env_.runningJobLabels = [](QString dir, QString threadId) -> QCoro::Task<QStringList> {
      co_return BgJobStore::runningLabels(dir, threadId);
    };
  }
  // Untouched guide chats follow a language change, once the new language is in force.
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    // The zero delay puts the work off to the next pass of the event loop, so receivers that
    // localeChanged calls directly have run before currentLang() is read. With this as context,
    // the timer does nothing once the object is gone.
    QTimer::singleShot(0, this, [this] {
      followGuideLanguage(svc_.store(), env_.assetRoot, static_cast<int>(i18n::currentLang()));
    });
  });
}

ChatAi::~ChatAi() {
  // Clears the service's pointer only while it still points here, so another ChatAi registered in
  // the meantime stays in place.
  if (svc_.ai() == this) svc_.setAi(nullptr);
}

void ChatAi::log(const QString& line) const { svc_.log(line); }

void ChatAi::clearSetupHint() {
  // With no hint set there is nothing to redraw, so changed() is not emitted.
  if (!setupHint_) return;
  setupHint_.reset();
  emit changed();
}

// The first rule that fits decides: a chat that is no room has assistance on, then the room's own
// setting counts, then a guest-hosted room or one with more than one member is off. A room of
// three without a setting gives false; the same room with the setting on gives true.
bool ChatAi::aiAssistFor(const ChatThread& t) const {
  if (!t.isRoom) return true;
  const auto& rooms = svc_.store().settings().aiAssistRooms;
  if (auto it = rooms.find(t.id); it != rooms.end()) return it->second;
  if (t.guestHostVid || t.members.size() > 1) return false;
  return true;
}

// ---- entries -----------------------------------------------------------------------------------

QCoro::Task<void> ChatAi::runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                          std::optional<QString> clientMsgId, int64_t originVid,
                                          std::optional<QString> sender) {
  // The object can be destroyed while this coroutine is suspended, so self is checked after each
  // wait before a member is used.
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  // Tested before the thread lookup, so a refused guest room does not get a fresh thread from the
  // code below.
  if (store.isGuestRoom(threadId)) {
    log(QStringLiteral("runTurnInThread: 게스트 방 %1 로컬 턴 거부 — 방 호스트로 릴레이해야 한다").arg(threadId));
    co_return;
  }
  // An unknown id in the new-id form opens an untitled thread, so a first message may arrive
  // before its thread exists. An id of another form ends the call with nothing stored.
  if (!store.find(threadId)) {
    if (!isNewIdForm(threadId)) co_return;
    store.addThread(std::make_unique<ChatThread>(threadId, kUntitledThreadTitle, now(), std::vector<ChatMessage>{}));
  }
  // Attachments whose files no longer exist are dropped without a note, and the turn goes on with
  // the rest.
  QStringList kept;
  for (const QString& a : attachments) {
    if (QFileInfo::exists(a)) kept << a;
  }
  // A mirror gets a warning in the thread and the call ends there: the user's message itself is
  // not stored here.
  if (const ChatThread* t = store.find(threadId); t && store.isMirrorOfRoom(*t)) {
    log(QStringLiteral("§6bb.1 runTurnInThread: 방 %1의 정본은 vid %2 — 이 기기(%3)는 미러다. 로컬 실행 거부")
            .arg(threadId)
            .arg(store.roomHostVidOf(*t))
            .arg(svc_.selfVid()));
    store.postWarning(threadId,
                      QStringLiteral("호스트에 연결되지 않았습니다 — 이 방은 호스트가 정본입니다. 이 기기에서 "
                                     "대신 답하지 않습니다."),
                      now());
    co_return;
  }
  // One turn per thread: a client's message waits for the turn that runs now.
  while (self && svc_.store().isThreadBusy(threadId)) co_await svc_.store().whenFree(threadId);
  if (!self) co_return;
  // The loop above tests again after each wait, as another waiter may have taken the thread first.
  // No await lies between its last test and this mark, so two waiting coroutines cannot both go
  // on.
  BusyMark held = svc_.store().holdBusy(threadId);
  // Looked up again because the wait may have changed the thread. The search for clientMsgId also
  // belongs after the wait: when a message is sent twice, the second call waits for the first
  // turn, finds its stored copy and runs no second turn.
  const ChatThread* t = store.find(threadId);
  bool delivered = false;
  if (t && clientMsgId && !clientMsgId->isEmpty()) {
    for (const ChatMessage& m : t->messages) delivered = delivered || m.clientMsgId == clientMsgId;
  }
  const WireText wire = decodeWire(wireText);
  if (t && !delivered) {
    // A message that does not ask for the AI, or that comes while memory holds turns back, is
    // still stored below, without a reply.
    if (wire.wantsAi && !_memoryHoldsTurn()) {
      TurnOptions o;
      o.clientMsgId = clientMsgId;
      o.sender = sender;
      o.quotes = wire.quotes;
      // _runTurn notes a failed engine run in place of its placeholder by itself. What arrives
      // here was thrown before that point or while starting a query or order afterwards.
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
      storeWithoutTurn(store, threadId, std::move(m), now());
    }
  }
  if (!self) co_return;
  // Let go before _finishTurn, which returns early when the store still reports the thread as
  // working.
  held.release();
  _finishTurn(threadId);
}

// Unlike runTurnInThread, this does not queue: on a busy thread it returns without storing the
// text. The hint from an earlier set-up failure is cleared first, even then.
QCoro::Task<void> ChatAi::composerTurn(QString threadId, QString text, QStringList attachments,
                                       std::vector<ChatQuote> quotes) {
  clearSetupHint();
  if (isThreadBusy(threadId)) co_return;
  if (_memoryHoldsTurn()) {
    // The message is sent as it is; no turn starts until memory is back.
    ChatStore& store = svc_.store();
    const ChatThread* t = store.find(threadId);
    if (!t) co_return;
    ChatMessage m(ChatRole::user, text, now());
    m.attachments = attachments;
    m.quotes = std::move(quotes);
    if (t->isRoom) m.sender = svc_.selfEmail();
    storeWithoutTurn(store, threadId, std::move(m), now());
    co_return;
  }
  TurnOptions o;
  o.quotes = std::move(quotes);
  // The closure and o live in this coroutine's frame, which stays suspended until _holdTicket is
  // done. That keeps valid both the reference to o and the reference _holdTicket takes to run.
  const std::function<QCoro::Task<void>()> run = [this, threadId, text, attachments, &o]() -> QCoro::Task<void> {
    co_await _runTurn(threadId, text, attachments, o);
  };
  co_await _holdTicket(threadId, run);
}

// The frame around a locally started turn, shared by composerTurn and reclassAsTask: it marks the
// thread busy, runs the turn, turns an exception into a warning, and then releases the mark and
// finishes. Thread listeners are told at both ends, so the busy state shows and goes again. The
// caller must keep run alive until this task ends.
QCoro::Task<void> ChatAi::_holdTicket(QString threadId, const std::function<QCoro::Task<void>()>& run) {
  QPointer<ChatAi> self(this);
  BusyMark held = svc_.store().holdBusy(threadId);
  svc_.store().notifyThreads();
  try {
    co_await run();
  } catch (const std::exception& e) {
    if (!self) co_return;
    _noteTurnFailure(threadId, e);
  }
  if (!self) co_return;
  held.release();
  _finishTurn(threadId);
  svc_.store().notifyThreads();
}

void ChatAi::_noteTurnFailure(const QString& threadId, const std::exception& e) {
  if (!svc_.store().find(threadId)) return;
  svc_.store().postWarning(threadId, turnFailureText(e), now());
}

// A thread that is gone or still working gets neither the done mark nor the notice to watchers.
void ChatAi::_finishTurn(const QString& threadId) {
  ChatStore& store = svc_.store();
  if (!store.find(threadId) || store.isThreadWorking(threadId)) return;
  store.markAiDone(threadId);
  svc_.host().notifyWatchers(threadId);
}

// ---- one turn ----------------------------------------------------------------------------------

// What one turn knows as it goes: its thread, folder and tools, what the engine already holds,
// its judgment and prompts, the placeholder's place and what the reply asked to start.
struct ChatAi::TurnRun {
  QString threadId;
  QString text;
  QStringList attachments;
  TurnOptions opts;
  std::optional<QString> sender;
  std::optional<QString> cwd;
  // Stands for the query tool and the order tool together. It also decides whether
  // _takeReplyMarkers looks for their markers.
  bool qoTools = false;
  bool canonTool = false;
  // Set when a resident engine is to run the turn; without it the run goes through sessions_.
  std::optional<ResidentPlan> plan;
  std::optional<int64_t> sessionCount;
  std::optional<int64_t> warm;
  // How many of the thread's messages the engine has already been shown, from whichever source
  // _readEngineState found. None means that the engine brings no known history to this turn.
  std::optional<int64_t> since;
  // Turns in a row in which the kept session went on with the same preamble. From 10 on, the
  // prompt builder is no longer told of the prior preamble.
  int reuse = 0;
  std::optional<QString> priorPreamble;
  std::optional<TurnJudgment> judgment;
  bool light = false;
  // The preamble of the prompt that counted: _runEngine swaps in fallbackPreamble when the turn is
  // re-classed. While it is empty, the stored preamble and its counter are left as they are.
  std::optional<QString> sessionPreamble;
  std::optional<QString> fallbackPreamble;
  QString prompt;
  QString fallbackPrompt;
  std::optional<QString> botLabel;
  size_t at = 0;  // the placeholder's index
  // The index plus one, so the reply counts as seen too: a placeholder at index 6 gives 7.
  int64_t messageCount = 0;
  bool reclassed = false;
  bool keptSession = false;
  struct Start {
    enum { none, query, order, proposal } what = none;
    QString body;
    QStringList targets;
    bool isOrder = false;
  } start;
  EngineSessions::ToolFlags tools() const { return EngineSessions::ToolFlags{qoTools, qoTools, canonTool}; }
};

// A room turn's own live mark, beating every liveBeatMs with the generation it began in, and
// taken down when the turn ends.
class ChatAi::TurnLiveBeat {
 public:
  TurnLiveBeat(ChatAi& ai, const QString& threadId, const QString& owner, const QString& label) {
    // With no owner, as for a chat that is not a room, the timer never starts and end_ stays
    // empty, so stop() sends no mark.
    if (owner.isEmpty()) return;
    QPointer<ChatAi> self(&ai);
    const int64_t gen = ai.live_.genOf(threadId);
    auto beat = [self, threadId, owner, gen, label] {
      if (self) {
        self->live_.note(threadId, owner, true, self->svc_.selfVid(), label, self->svc_.selfDeviceName(), gen);
      }
    };
    // The first beat goes out at once; otherwise the mark would not show until a whole interval
    // had passed.
    beat();
    timer_.setInterval(ai.env_.liveBeatMs);
    QObject::connect(&timer_, &QTimer::timeout, beat);
    timer_.start();
    end_ = [self, threadId, owner] {
      if (self) self->live_.note(threadId, owner, false, self->svc_.selfVid());
    };
  }
  // Covers the ways out of _runTurn that do not reach its own stop() call, such as an early return
  // or an exception.
  ~TurnLiveBeat() { stop(); }
  void stop() {
    timer_.stop();
    // The exchange empties end_, so an explicit stop() followed by the destructor takes the mark
    // down once.
    if (auto end = std::exchange(end_, {})) end();
  }

 private:
  QTimer timer_;
  std::function<void()> end_;
};

// The pointer leads into the thread's message list, so use it at once and fetch it again after an
// await or a change to the thread. Null means that the thread is gone or has become shorter than
// the placeholder's index.
const ChatMessage* ChatAi::_placeholderOf(const TurnRun& run) const {
  const ChatThread* th = svc_.store().find(run.threadId);
  if (!th || th->messages.size() <= run.at) return nullptr;
  return &th->messages[run.at];
}

bool ChatAi::_editPlaceholder(const TurnRun& run, const std::function<void(ChatMessage&)>& change, ThreadWrite how) {
  return svc_.store().updateMessage(run.threadId, run.at, change, how);
}

// 1-4: the user message is stored first (and names a new thread).
bool ChatAi::_storeUserMessage(TurnRun& run) {
  ChatStore& store = svc_.store();
  const ChatThread* found = store.find(run.threadId);
  if (!found) return false;
  // A room message carries its asker: the sender given in the options, else this device's own
  // address. The same value later goes to the canon and to a query or order that the reply starts.
  if (found->isRoom) run.sender = run.opts.sender ? run.opts.sender : svc_.selfEmail();
  ChatMessage um(ChatRole::user, run.text, now());
  um.attachments = run.attachments;
  um.clientMsgId = run.opts.clientMsgId;
  um.sender = run.sender;
  um.quotes = run.opts.quotes;
  um.kind = run.opts.kind;
  return store.postAsking(run.threadId, std::move(um), now());
}

// 5-7: the working folder and the tools; a room with a folder gets its canon.
bool ChatAi::_chooseFolderAndTools(TurnRun& run) {
  ChatStore& store = svc_.store();
  const ChatThread* t = store.find(run.threadId);
  if (!t) return false;
  if (t->isRoom) {
    // A room without a folder leaves cwd empty, and with it canonTool stays off below.
    if (t->folder && !t->folder->isEmpty()) run.cwd = t->folder;
  } else if (!store.isClient() && !store.settings().borrowedEngine) {
    run.cwd = _myAiFolder();
  }
  const bool hostsRoom = t->isRoom && !store.isClient();
  // A turn that answers a room order gets no query or order tools, so its reply cannot start a
  // further round.
  run.qoTools = hostsRoom && !run.opts.roomOrder;
  run.canonTool = hostsRoom && run.cwd.has_value();
  if (run.canonTool) canon_.ensure(run.threadId);
  return store.find(run.threadId) != nullptr;
}

// 8: what the engine already holds: a warm resident, a kept session, the AI host's warm engine.
QCoro::Task<bool> ChatAi::_readEngineState(std::shared_ptr<TurnRun> run) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  run->plan = co_await engines_.planResident(run->threadId, run->cwd);
  const ChatThread* t = nullptr;
  if (!self || !(t = store.find(run->threadId))) co_return false;
  const std::shared_ptr<ResidentEngine> warmEngine = run->plan ? run->plan->engine : nullptr;
  // The sources are asked in turn: the kept session only without a resident plan, the warm host
  // only when there is no session either.
  run->sessionCount = run->plan ? std::nullopt : sessions_.sessionSince(*t);
  if (!run->plan && !run->sessionCount) run->warm = co_await sessions_.warmSince(run->threadId);
  if (!self || !store.find(run->threadId)) co_return false;
  // A plan may come without a running engine. Then sessionCount and warm were not asked for, since
  // stays empty, and the prompt is built without a starting point.
  run->since = warmEngine          ? std::optional<int64_t>(warmEngine->messagesSeen)
               : run->sessionCount ? run->sessionCount
                                   : run->warm;
  if (run->sessionCount) {
    const EngineSessions::Session& s = sessions_.keep(run->threadId);
    run->reuse = s.reuse;
    // A preamble from fewer than 10 turns ago is handed to the prompt builder. At 10 it is
    // withheld, so the builder works as if none had been given.
    if (run->reuse < 10) run->priorPreamble = s.preamble;
  } else if (warmEngine && warmEngine->turnsSincePreamble < 10) {
    run->priorPreamble = warmEngine->preamble;
  }
  co_return true;
}

// 9: the judgment of a turn this device runs for itself.
void ChatAi::_judgeTurn(TurnRun& run) {
  ChatStore& store = svc_.store();
  const ChatThread* t = store.find(run.threadId);
  const TurnOptions& opts = run.opts;
  // Judged are turns that run on this device's own engine, except room orders and rooms not yet
  // onboarded. Of the turns with a kind, only judge_redo passes; other turns go on without a
  // judgment and are never light.
  const bool judged = !store.isClient() && !store.settings().borrowedEngine && !opts.roomOrder &&
                      !(t->isRoom && !t->onboarded) && (!opts.kind || *opts.kind == QLatin1String("judge_redo"));
  if (judged) {
    // A forced task skips the judge and takes the owner's judgment. Otherwise quotes count like
    // attachments in the flag passed beside the text.
    run.judgment = opts.forceTask ? TurnJudgment::owner()
                                  : _turnJudge().judge(run.text, !run.attachments.isEmpty() || !opts.quotes.empty());
  }
  run.light = run.judgment && run.judgment->light;
}

// 10-11: the prompt, and for a light turn the full one its re-class would run.
void ChatAi::_buildTurnPrompts(TurnRun& run) {
  // Dereferenced without a test: _readEngineState has just confirmed the thread, and no await may
  // be put between that check and this line.
  const ChatThread& t = *svc_.store().find(run.threadId);
  PromptOptions po;
  po.since = run.since;
  po.aiQueryTool = po.aiOrderTool = run.qoTools;
  po.canonTool = run.canonTool;
  po.priorPreamble = run.priorPreamble;
  po.judgment = run.judgment;
  po.onPreamble = [&run](const QString& p) { run.sessionPreamble = p; };
  run.prompt = prompts_.build(t, po);
  if (!run.light) return;
  // Leaves out since, priorPreamble and judgment on purpose: the re-run starts with no session and
  // no warm mark, so its prompt must not lean on anything said before.
  PromptOptions fo;
  fo.aiQueryTool = fo.aiOrderTool = run.qoTools;
  fo.canonTool = run.canonTool;
  fo.onPreamble = [&run](const QString& p) { run.fallbackPreamble = p; };
  run.fallbackPrompt = prompts_.build(t, fo);
}

// 12: the placeholder the reply streams into (shown at once, saved with the reply).
bool ChatAi::_addPlaceholder(TurnRun& run) {
  const ChatThread* found = svc_.store().find(run.threadId);
  if (!found) return false;
  ChatMessage ph(ChatRole::assistant, QString(), now());
  const auto [label, badge] = collab_.executingBot(*found);
  if (found->isRoom) {
    ph.botLabel = label;
    ph.botBadge = badge;
  }
  // Kept even when the message itself shows no label outside a room; the live beat takes its label
  // from here.
  run.botLabel = label;
  const std::optional<size_t> at = svc_.store().setPlaceholder(run.threadId, std::move(ph), kUnsavedRevision);
  if (!at) return false;
  run.at = *at;
  run.messageCount = static_cast<int64_t>(*at + 1);
  return true;
}

// 15-18: the engine run, re-run with the full prompt when a light turn re-classes itself; false
// when the chat or the placeholder went away meanwhile.
QCoro::Task<bool> ChatAi::_runEngine(std::shared_ptr<TurnRun> run, std::shared_ptr<AiResult> result) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  // Copies for onProgress, which can then be called during the run without holding this or run.
  const QString threadId = run->threadId;
  const size_t at = run->at;
  const bool light = run->light;
  auto onProgress = [&store, threadId, at, light](const QString& reply, const std::vector<AiAction>& steps) {
    // In a light turn the text may be the marker that asks for a re-class. While
    // hidesReclassMarker says so, the placeholder stays blank instead of flashing the marker, but
    // the steps still show.
    const bool hidden = light && hidesReclassMarker(reply);
    store.updateMessage(
        threadId, at,
        [&](ChatMessage& m) {
          m.text = hidden ? QString() : reply;
          m.actions = steps;
        },
        kUnsavedRevision);
  };
  const std::optional<QString> session = run->sessionCount ? sessions_.sessionOf(threadId) : std::nullopt;
  if (run->plan) {
    *result = co_await engines_.runResident(threadId, *run->plan, run->prompt, run->cwd, onProgress);
  } else {
    *result = co_await sessions_.run(threadId, run->prompt, run->cwd, run->warm, onProgress, run->tools(), session);
  }
  if (!self || !_placeholderOf(*run)) co_return false;
  // The marker counts only in a light turn that ran to its end; in other cases the reply is taken
  // as it is.
  if (!light || result->stopped || !isReclassReply(result->reply)) co_return true;
  log(QStringLiteral("§6bz-164 %1: AI 재분류(간단질문 → 작업) — 확인 단계를 붙여 다시 돈다").arg(threadId));
  if (!_editPlaceholder(
          *run, [](ChatMessage& m) { m.text.clear(); }, ThreadWrite{.bump = true, .save = false})) {
    co_return false;
  }
  // The full prompt now replaces the light one, so its preamble is the one to be remembered for
  // the next turn.
  run->sessionPreamble = run->fallbackPreamble;
  const std::optional<QString> noSession;
  *result = co_await sessions_.run(threadId, run->fallbackPrompt, run->cwd, std::nullopt, onProgress, run->tools(),
                                   noSession);
  if (!self || !_placeholderOf(*run)) co_return false;
  run->reclassed = true;
  co_return true;
}

// 19: the reply's judgment, model and the engine session kept for the next turn.
void ChatAi::_settleReply(TurnRun& run, const AiResult& result) {
  ChatStore& store = svc_.store();
  const ChatThread& t = *store.find(run.threadId);
  // Worked on as a copy and put back whole at the end, so the stored message changes in one write.
  ChatMessage reply = t.messages[run.at];
  if (run.judgment) {
    reply.judgment = run.judgment->display() + (run.reclassed ? QStringLiteral(" → 작업(AI 재분류)") : QString());
    _logTurnJudge(run.threadId, *run.judgment, run.reclassed);
  }
  reply.text = result.reply;
  const AiEngineSpec& row = engineSpec();
  // The model named by the result comes first, then for Codex the one configured for the thread.
  // For Claude the name is reduced to its tier; with no name at all the field is left alone.
  std::optional<QString> answered = result.model;
  if (!answered && row.kind == AiEngineKind::codex) answered = modelFor(t, row);
  if (answered) reply.model = row.kind == AiEngineKind::claude ? modelTierOf(*answered) : *answered;
  if (!store.settings().borrowedEngine && (row.kind == AiEngineKind::codex || row.kind == AiEngineKind::antigravity)) {
    // A stopped run, or one without a session id, drops the kept session, so the next turn does
    // not resume from a half-finished state.
    if (result.session && !result.session->isEmpty() && !result.stopped) {
      EngineSessions::Session& s = sessions_.keep(run.threadId);
      const std::optional<QString> storedPreamble = s.preamble;
      s.id = *result.session;
      s.engine = row.id;
      s.messageCount = run.messageCount;
      s.lastTs = reply.ts;
      run.keptSession = true;  // its last text is the reply as stored, after the markers below
      if (run.sessionPreamble) {
        // Counts up while the preamble stays the same. A turn that read 9 stores 10; the next one
        // reads 10, gets no prior preamble and stores 0, which starts the count again. A changed
        // preamble also gives 0.
        s.reuse = (run.reuse < 10 && storedPreamble == run.sessionPreamble) ? run.reuse + 1 : 0;
        s.preamble = run.sessionPreamble;
      }
    } else {
      sessions_.drop(run.threadId);
    }
  }
  if (run.opts.modelRedo) reply.modelRedo = run.opts.modelRedo;
  _editPlaceholder(
      run, [&reply](ChatMessage& m) { m = std::move(reply); }, kInMemory);
}

// 21-22: the query, order and canon markers taken out of the reply.
void ChatAi::_takeReplyMarkers(TurnRun& run) {
  ChatMessage reply = *_placeholderOf(run);
  if (run.qoTools) {
    const AiQuerySplit q = splitAiQueryMarker(reply.text);
    if (q.body) {
      run.start = {q.proposal ? TurnRun::Start::proposal : TurnRun::Start::query, *q.body, {}, false};
      // When nothing stands before the marker, a short sentence takes its place, so the message is
      // not blank.
      reply.text = !q.before.isEmpty() ? q.before
                   : q.proposal ? QStringLiteral("(방의 다른 AI에게 물어볼지 확인을 기다립니다)")
                                : QStringLiteral("(방의 다른 AI들에게 질의를 보냅니다)");
    }
    // Works on the text the query split left behind. An order found here replaces the query in
    // run.start, so one reply starts at most one of them.
    const AiOrderSplit o = splitAiOrderMarker(reply.text);
    if (o.body) {
      run.start = {o.proposal ? TurnRun::Start::proposal : TurnRun::Start::order, *o.body, o.targets, true};
      reply.text = !o.before.isEmpty() ? o.before
                   : o.proposal ? QStringLiteral("(방의 봇들에게 지시를 보낼지 확인을 기다립니다)")
                                : QStringLiteral("(방의 봇들에게 지시를 보냅니다)");
    }
  }
  if (!run.canonTool) {
    _editPlaceholder(
        run, [&reply](ChatMessage& m) { m.text = reply.text; }, kInMemory);
    return;
  }
  const canon::CanonMarkers markers = canon::splitCanonMarkers(reply.text);
  // A reply made up of nothing but canon markers keeps them as its text, because cutting them
  // would leave it empty.
  if (!markers.isEmpty() && !markers.text.isEmpty()) reply.text = markers.text;
  _editPlaceholder(
      run, [&reply](ChatMessage& m) { m.text = reply.text; }, kInMemory);
  const json marks = canon_.applyMarkers(run.threadId, markers, run.sender);
  _editPlaceholder(
      run, [&marks](ChatMessage& m) { m.marks = marks; }, kInMemory);
}

// 23: a guest store's new room takes the name its reply settled on.
QCoro::Task<void> ChatAi::_takeRoomName(std::shared_ptr<TurnRun> run) {
  ChatStore& store = svc_.store();
  const ChatThread* t = store.find(run->threadId);
  if (!svc_.guestMode() || !t || !t->isRoom || t->onboarded) co_return;
  // Takes the name without the spaces around it: "@@room_name: Trip plan " gives "Trip plan". The
  // first line that matches is cut and used, and the loop ends there.
  static const QRegularExpression nameLine(QStringLiteral(R"(^\s*@@room_name:\s*(.+?)\s*$)"));
  QStringList lines = _placeholderOf(*run)->text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const auto m = nameLine.match(lines[i]);
    if (!m.hasMatch()) continue;
    const QString name = m.captured(1);
    lines.removeAt(i);
    const QString text = lines.join(QLatin1Char('\n')).trimmed();
    // The line is cut from the message before the rename is awaited, since the thread may change
    // during that wait.
    _editPlaceholder(
        *run, [&text](ChatMessage& reply) { reply.text = text; }, kInMemory);
    co_await store.renameThread(run->threadId, name);
    break;
  }
}

// 24: the reply's tool steps, and what the kept session, the borrowed engine's warm mark and the
// warm resident have now been shown; a stopped or re-classed turn leaves the resident behind.
QCoro::Task<void> ChatAi::_noteWhatTheEngineSaw(std::shared_ptr<TurnRun> run, std::shared_ptr<AiResult> result) {
  const QString threadId = run->threadId;
  const std::vector<AiAction> actions = result->actions;
  _editPlaceholder(
      *run, [&actions](ChatMessage& m) { m.actions = actions; }, kInMemory);
  if (run->keptSession) {
    if (sessions_.session(threadId)) {
      if (const ChatMessage* m = _placeholderOf(*run)) sessions_.keep(threadId).lastText = m->text;
    }
  }
  if (svc_.store().settings().borrowedEngine && !run->plan) {
    if (const ChatMessage* m = _placeholderOf(*run)) sessions_.setWarmMark(threadId, run->messageCount, *m);
  }
  if (!run->plan) co_return;
  std::shared_ptr<ResidentEngine> e = engines_.residents()[threadId];
  if (!e) co_return;
  // After a re-class the resident holds the light prompt and its marker, while the reply in the
  // chat came from a run outside it; after a stop its state is cut short. It is dropped rather
  // than continued out of step with the thread.
  if (run->reclassed || result->stopped) {
    const KillTree kt = EngineRuns::killTree();
    co_await engines_.residents().drop(threadId, kt, true);
  } else if (const ChatMessage* m = _placeholderOf(*run)) {
    // Becomes the next turn's since when the resident is still warm.
    e->messagesSeen = run->messageCount;
    e->lastMessageSeen = *m;
    if (run->sessionPreamble) {
      e->turnsSincePreamble = e->preamble == run->sessionPreamble ? e->turnsSincePreamble + 1 : 0;
      e->preamble = run->sessionPreamble;
    }
  }
}

// 15-24: the run and the reply; false when the chat or the placeholder went away meanwhile.
QCoro::Task<bool> ChatAi::_runAndReply(std::shared_ptr<TurnRun> run) {
  QPointer<ChatAi> self(this);
  auto result = std::make_shared<AiResult>();
  const bool ran = co_await _runEngine(run, result);
  if (!ran) co_return false;
  // The order matters: _settleReply writes the raw reply and may keep the session, the next two
  // steps cut marker lines from the stored text, and the last one records what then remains.
  // Recording earlier would keep text that the chat no longer holds.
  _settleReply(*run, *result);
  _takeReplyMarkers(*run);
  co_await _takeRoomName(run);
  co_await _noteWhatTheEngineSaw(run, result);
  co_return true;
}

// A failed run takes its placeholder away and leaves its note (a set-up message as a hint).
void ChatAi::_noteRunFailure(const TurnRun& run, const std::exception& e) {
  log(QStringLiteral("runTurnInThread FAILED: ") + QString::fromUtf8(e.what()));
  const auto* setup = dynamic_cast<const ChatSetupNeeded*>(&e);
  const QString note = setup ? QStringLiteral("ℹ️ ") + setup->message()
                             : QStringLiteral("⚠️ ") + turnFailureText(e);
  const int64_t at = now();
  ChatMessage m(ChatRole::system, note, at);
  // A set-up failure that names an event is tagged with it, so the note carries a kind and
  // arguments besides its text.
  if (setup && !setup->event().isEmpty()) {
    m.kind = QStringLiteral("setup_needed");
    m.kindArgs = setup->event();
  }
  const bool present = svc_.store().failPlaceholder(run.threadId, run.at, std::move(m), kInMemory);

  // The hint is raised only when failPlaceholder reports true. It stays until clearSetupHint,
  // which the next composerTurn calls.
  if (present && setup) {
    setupHint_ = setup->message();
    emit changed();
  }
}

// What the reply asked for in a room: a query or order to start, or a proposal to show.
QCoro::Task<void> ChatAi::_startWhatTheReplyAsked(std::shared_ptr<TurnRun> run) {
  // The caller has ruled out none, so the last branch below is reached only by a proposal. Its
  // isOrder flag tells whether a query or an order awaits consent.
  const TurnRun::Start& start = run->start;
  const QString who = run->sender.value_or(svc_.selfEmail().value_or(QString()));
  if (start.what == TurnRun::Start::order) {
    co_await collab_.startOrder(run->threadId, start.body, start.targets, who);
  } else if (start.what == TurnRun::Start::query) {
    co_await collab_.startQuery(run->threadId, start.body, who);
  } else {
    collab_.propose(AiProposal{run->threadId, start.body, start.isOrder, start.targets, who, now()});
  }
}

// Expects the caller to hold the thread's busy mark and to catch what is thrown outside the run
// itself. The prompts are built before the placeholder is added, so the empty reply is not among
// the messages they are built from.
QCoro::Task<void> ChatAi::_runTurn(QString threadId, QString text, QStringList attachments, const TurnOptions& opts) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  auto run = std::make_shared<TurnRun>();
  run->threadId = threadId;
  run->text = text;
  run->attachments = attachments;
  // Copied, so the steps that follow read the options from the shared run and not through the
  // caller's reference.
  run->opts = opts;
  if (!_storeUserMessage(*run) || !_chooseFolderAndTools(*run)) co_return;
  const bool ready = co_await _readEngineState(run);
  if (!ready) co_return;
  _judgeTurn(*run);
  _buildTurnPrompts(*run);
  if (!_addPlaceholder(*run)) co_return;
  const QString liveOwner = store.find(threadId)->isRoom ? svc_.selfEmail().value_or(QString()).trimmed() : QString();
  TurnLiveBeat beat(*this, threadId, liveOwner, run->botLabel.value_or(QString()));
  try {
    const bool replied = co_await _runAndReply(run);
    // The placeholder or the chat is gone, so there is nothing to finish; the beat's destructor
    // takes the live mark down.
    if (!replied) co_return;
  } catch (const std::exception& e) {
    if (!self) co_return;
    _noteRunFailure(*run, e);
  }
  // The ending.
  if (!self) co_return;
  // Taken down before a query or order is started, so this turn's mark does not stay up during
  // that work.
  beat.stop();
  if (!store.touch(threadId)) co_return;
  if (store.find(threadId)->isRoom && run->start.what != TurnRun::Start::none) co_await _startWhatTheReplyAsked(run);
}

// ---- the turn judge ------------------------------------------------------------------------------

const TurnJudge& ChatAi::_turnJudge() {
  // Loaded on first use and kept. A failed load keeps an empty judge instead, so the asset is not
  // tried again and the failure is logged once.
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
  const auto dir = svc_.env().files().supportDir();
  if (!dir) return;
  // The ordered type keeps the keys as inserted: time and thread first, then the judgment's own
  // fields at the same level.
  nlohmann::ordered_json o;
  o["ts"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  o["thread"] = threadId.toStdString();
  const nlohmann::ordered_json judged = j.toJson();
  for (auto it = judged.begin(); it != judged.end(); ++it) o[it.key()] = *it;
  if (reclassed) o["reclass"] = "ai";
  // Written after the "ai" value and under the same key, so a correction by name wins if both are
  // given.
  if (correctedBy) o["reclass"] = correctedBy->toStdString();
  const QByteArray line = QByteArray::fromStdString(o.dump()) + '\n';
  if (!appendOwnerOnly(*dir + QStringLiteral("/turn_judge.jsonl"), line)) {
    log(QStringLiteral("turn_judge 기록 실패: ") + QString::fromLocal8Bit(std::strerror(errno)));
  }
}

QCoro::Task<void> ChatAi::reclassAsTask(QString threadId) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  // A client or guest does not run the turn again itself; it asks through the thread's model route
  // and then refreshes its list, whether or not the call worked.
  if (store.isClient() || store.isGuestRoom(threadId)) {
    nlohmann::json body = nlohmann::json::object();
    body["op"] = std::string("task");
    body["why"] = std::string("owner");
    try {
      const QString method = QStringLiteral("POST");
      const QString path = QStringLiteral("/thread/model?id=") + threadId;
      co_await svc_.client().threadCall(threadId, method, path, body, std::nullopt);
    } catch (const std::exception&) {
      if (self) failures_.failed(QStringLiteral("reclassAsTask /thread/model"), std::current_exception());
    }
    if (self) store.notifyThreads();
    co_return;
  }
  const ChatThread* t = store.find(threadId);
  if (!t || svc_.store().isThreadBusy(threadId)) co_return;
  std::optional<size_t> reply;
  const ChatMessage* user = nullptr;
  // Walks back from the end and takes the last reply and the last user message, each by itself. If
  // either is missing, nothing is redone.
  for (size_t i = t->messages.size(); i-- > 0;) {
    const ChatMessage& m = t->messages[i];
    if (!reply && m.role == ChatRole::assistant) reply = i;
    if (!user && m.role == ChatRole::user) user = &m;
  }
  if (!reply || !user) co_return;
  // Copied out now, because user points into the message list, which the steps below change.
  const QString text = user->text;
  const QStringList atts = user->attachments;
  TurnOptions o;
  o.sender = user->sender;
  o.quotes = user->quotes;
  // This kind lets the re-run through the test in _judgeTurn, where forceTask then applies. The
  // question is posted again under this kind.
  o.kind = QStringLiteral("judge_redo");
  o.forceTask = true;
  // "mds": the reply was corrected
  store.supersedeMessage(threadId, *reply);

  // The text is judged once more just to log the judgment being corrected, with the owner as its
  // corrector; the re-run takes its own judgment from forceTask.
  _logTurnJudge(threadId, _turnJudge().judge(text, !atts.isEmpty()), false, QStringLiteral("owner"));
  const std::function<QCoro::Task<void>()> run = [this, threadId, text, atts, &o]() -> QCoro::Task<void> {
    co_await _runTurn(threadId, text, atts, o);
  };
  co_await _holdTicket(threadId, run);
}

}  // namespace torvane::app::chat
