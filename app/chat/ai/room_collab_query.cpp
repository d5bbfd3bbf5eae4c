// AI queries between the AIs of a room, on the room's host: the query is posted, dispatched to
// the account's own bot devices and collected with the answers other devices post; then one
// synthesis turn compares them. Orders to bots share all of it (longer wait, progress answers).
#include "app/chat/ai/room_collab.h"

#include "app/chat/ai/ai_markers.h"
#include "app/chat/ai/live_marks.h"
#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/streamed_turn.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/chat_service.h"
#include "app/core/display_name.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

QString norm(const QString& s) { return s.trimmed().toLower(); }
bool isKind(const ChatMessage& m, const char* kind) { return m.kind && *m.kind == QLatin1String(kind); }
// Placeholders, posted answers and the duplicate test share these names, so a reply is found again
// whichever way it came in.
const char* replyKind(bool order) { return order ? "ai_order_reply" : "ai_reply"; }

std::vector<RemoteDevice> listedDevices(const ChatService& svc) { return svc.env().account().devices(); }

// The reply message of one label to one qid, newest first.
template <class Thread>
auto* replyOf(Thread& t, const QString& qid, const QString& label, bool order) {
  // Searching from the end picks the newest when an order has several replies under one label.
  for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
    if (isKind(*it, replyKind(order)) && it->queryId == qid && it->botLabel == label) return &*it;
  }
  // The cast gives null the same pointer type as the other return, const or not, which the deduced
  // return type requires.
  return static_cast<decltype(&*t.messages.rbegin())>(nullptr);
}

// Where that reply is in the thread; none without the thread or the reply.
std::optional<size_t> replyIndexOf(const ChatThread* t, const QString& qid, const QString& label, bool order) {
  // Turns the message into its index, because the store changes messages by position.
  const ChatMessage* m = t ? replyOf(*t, qid, label, order) : nullptr;
  for (size_t i = 0; m && i < t->messages.size(); ++i) {
    if (&t->messages[i] == m) return i;
  }
  return std::nullopt;
}


// Changes message `at` of the thread through the store; false when either is gone.
bool editMessage(ChatStore& store, const QString& threadId, size_t at, const std::function<void(ChatMessage&)>& change,
                 ThreadWrite how) {
  return store.updateMessage(threadId, at, change, how);
}

// For text that is still growing: the change shows, but is not saved. The finished text goes in
// with kNewRevision.
constexpr ThreadWrite kProgress{.bump = true, .save = false};

}  // namespace

// A query counts a label at its first answer, an order only at its final one; a refusal settles
// either. If A has sent progress and B its result, an order goes on waiting for A.
bool RoomCollab::AiQueryPending::allAnswered() const {
  return std::all_of(expected.begin(), expected.end(), [this](const QString& l) {
    return declined.count(l) > 0 || (order ? finals.count(l) > 0 : answers.count(l) > 0);
  });
}

// ---- who answers ---------------------------------------------------------------------------

bool RoomCollab::isOwnAccountBot(const RoomBot& bot) const {
  // A bot whose device is not in this account's list counts as foreign, so it is expected but not
  // dispatched to.
  for (const RemoteDevice& d : listedDevices(deps_.svc)) {
    if (static_cast<int64_t>(d.virtualId) == bot.vid) return !d.sharedFromAccount;
  }
  return false;
}

// Picks the bots whose answer is awaited. This device is left out because it runs the synthesis,
// and a vid listed twice counts once.
std::vector<RoomBot> RoomCollab::queryBots(const ChatThread& room) const {
  const int64_t me = deps_.svc.selfVid();
  const std::vector<RemoteDevice> devices = listedDevices(deps_.svc);
  std::set<int64_t> seen;
  std::vector<RoomBot> out;
  for (const RoomBot& b : room.bots) {
    if (b.vid == me || !seen.insert(b.vid).second) continue;
    if (b.ai == QLatin1String("ext") || b.ai == QLatin1String("context")) continue;
    const auto d = std::find_if(devices.begin(), devices.end(),
                                [&](const RemoteDevice& x) { return static_cast<int64_t>(x.virtualId) == b.vid; });
    // An own device answers only while it is seen and is no phone; another account's always.
    if (d != devices.end() && !d->sharedFromAccount &&
        (!d->lastSeenAgoSecs || *d->lastSeenAgoSecs > 45 || d->isMobileDevice())) {
      continue;
    }
    out.push_back(b);
  }
  return out;
}

// Picks the members whose personal AI should answer. Addresses are compared trimmed and in lower
// case, but returned in the spelling of the member list.
QStringList RoomCollab::queryHumans(const ChatThread& room, const QString& sender) const {
  // Counts the owners of bots that queryBots leaves out as well, because scan() on their devices
  // stays silent as soon as the account has a bot in the room.
  std::set<QString> owners;
  for (const RoomBot& b : room.bots) {
    if (!norm(b.owner).isEmpty()) owners.insert(norm(b.owner));
  }
  const QString asker = norm(sender);
  const QString self = norm(deps_.svc.selfEmail().value_or(QString()));
  std::set<QString> seen;
  QStringList out;
  for (const QString& m : room.members) {
    const QString e = norm(m);
    if (e.isEmpty() || e == asker || e == self || owners.count(e) || !seen.insert(e).second) continue;
    out << m.trimmed();
  }
  return out;
}

// ---- starting -------------------------------------------------------------------------------

RoomCollab::PendingQuery RoomCollab::newAsk(const ChatThread& t, const QString& body, const QString& sender, bool order,
                                            const QStringList& targets) {
  // Shared between queries_ and the running turns, so it outlives its removal from the map; the
  // done flag tells those turns that nobody is collecting any more. The caller fills in expected
  // before postAsk registers it.
  auto entry = std::make_shared<AiQueryPending>();
  entry->threadId = t.id;
  entry->qid = newId();
  entry->text = body;
  entry->sender = sender;
  entry->order = order;
  entry->targets = targets;
  return entry;
}

// Makes the ask public in the room and registers it for collecting.
void RoomCollab::postAsk(const ChatThread& t, const PendingQuery& entry, const QString& logLine) {
  const auto [label, badge] = executingBot(t);
  ChatMessage m(ChatRole::assistant, entry->text, now());
  if (!entry->sender.isEmpty()) m.sender = entry->sender;
  m.botLabel = label;
  m.botBadge = badge;
  m.kind = entry->order ? QStringLiteral("ai_order") : QStringLiteral("ai_query");
  // Answers refer back through this id; acceptResponse looks for it among the room's messages.
  m.queryId = entry->qid;
  // Other devices read the targets in their scan to see whether an order is for them.
  m.targets = entry->targets;
  // Registered before the message appears, so that whoever reacts to the message already finds the
  // entry.
  queries_[entry->qid] = entry;
  log(logLine);
  deps_.svc.store().appendMessage(t.id, std::move(m));
  deps_.side.noteQueriesChanged();
}

// Arms the time limit and starts the turns of the own bots. It does not wait for replies: finish()
// is started by the timer or by the reply that completes the set.
QCoro::Task<void> RoomCollab::collect(QString roomId, PendingQuery entry, std::vector<RoomBot> own, int timeoutMs) {
  const std::weak_ptr<int> alive = life_;
  if (entry->expected.isEmpty()) {
    // Not awaited: the asking turn still holds the room's ticket the synthesis waits for.
    deps_.svc.detach(finish(entry), QStringLiteral("aiQuery"));
    co_return;
  }
  // The entry owns its timer. It starts before any dispatch, so the limit also covers the time the
  // dispatches take.
  entry->timer = std::make_unique<QTimer>();
  entry->timer->setSingleShot(true);
  // The entry owns the timer and the timer owns this callback; a strong pointer here would close a
  // cycle and keep all of them alive.
  std::weak_ptr<AiQueryPending> weak = entry;
  QObject::connect(entry->timer.get(), &QTimer::timeout, [this, alive, weak] {
    if (alive.expired()) return;
    if (PendingQuery p = weak.lock()) deps_.svc.detach(finish(p), QStringLiteral("aiQuery timeout"));
  });
  entry->timer->start(timeoutMs);
  const ChatThread* t = deps_.svc.store().find(roomId);
  // With no own bots there is nothing to send, and the replies arrive through acceptResponse
  // alone.
  if (own.empty() || !t) co_return;
  const PromptOptions po;
  // Built once and shared, so the own bots see the room in the same state.
  const QString roomPrompt = deps_.prompts.build(*t, po);
  if (alive.expired() || entry->done) co_return;
  // Each turn is detached, so the bots work side by side and a slow one does not hold up the rest.
  for (const RoomBot& b : own) deps_.svc.detach(runBotTurn(roomId, entry, b, roomPrompt), QStringLiteral("aiQuery"));
}

// Starts a query on the host. Unlike an order it has no targets: each bot and person that can
// answer is expected.
QCoro::Task<void> RoomCollab::startQuery(QString roomId, QString body, QString sender) {
  ChatStore& store = deps_.svc.store();
  if (store.isClient()) co_return;
  const ChatThread* t = store.find(roomId);
  if (!t) co_return;
  // Drops the room's earlier query without a note and leaves a running order alone.
  cancel(roomId, false, false);
  PendingQuery entry = newAsk(*t, body, sender, false, {});
  std::vector<RoomBot> own;
  for (const RoomBot& b : queryBots(*t)) {
    entry->expected << botLabelOf(b);
    // Only these are sent the prompt directly; the others answer from their own scan.
    if (isOwnAccountBot(b)) own.push_back(b);
  }
  for (const QString& e : queryHumans(*t, sender)) entry->expected << humanAiLabel(e);
  postAsk(*t, entry,
          QStringLiteral("aiQuery start room=%1 qid=%2 expected=%3")
              .arg(roomId, entry->qid, entry->expected.join(QLatin1Char('|'))));
  co_await collect(roomId, entry, std::move(own), deps_.env.aiQueryTimeoutMs);
}

// ---- the dispatch to an own bot device -------------------------------------------------------

namespace {
// The frame of a dispatched prompt: the room prompt, the bot's task, the body.
QString botPrompt(const QString& roomPrompt, const QString& device, const QString& task, const QString& heading,
                  const QString& body) {
  return roomPrompt + QStringLiteral("\n\n너는 이 방의 \"") + device + QStringLiteral("\" 봇이다. ") + task +
         QStringLiteral("\n\n--- ") + heading + QStringLiteral(" ---\n") + body + QLatin1Char('\n');
}

// The /dispatch call of a bot's turn: the prompt with the room's folder, thread, query and bots.
HttpCall dispatchCall(const ChatService& svc, const ChatAiEnv& env, const ChatThread& room,
                      const RoomCollab::AiQueryPending& entry, int64_t vid, const QString& prompt) {
  ordered_json body;
  body["prompt"] = prompt.toStdString();
  // A room without a folder sends an empty string, so the field is present either way.
  body["folder"] = room.folder.value_or(QString()).toStdString();
  body["thread"] = room.id.toStdString();
  body["kind"] = entry.order ? "ai_order" : "ai_query";
  body["qid"] = entry.qid.toStdString();
  body["room_host"] = svc.selfVid();
  // Created as an array, so a room without bots sends [] rather than null.
  ordered_json vids = ordered_json::array();
  for (const RoomBot& b : room.bots) vids.push_back(b.vid);
  body["room_bots"] = vids;
  HttpCall call;
  call.method = QStringLiteral("POST");
  // The address is computed from the device's vid, so no lookup is needed.
  call.host = ulaForVid(static_cast<uint64_t>(vid));
  call.port = svc.env().settings.serverPort;
  call.target = QStringLiteral("/dispatch");
  call.jsonBody = QByteArray::fromStdString(body.dump());
  call.connectTimeoutMs = env.dispatchConnectMs;
  // The call may take as long as the collection itself waits, so a slow bot is not cut off earlier
  // by its connection.
  call.replyTimeoutMs = entry.order ? env.aiOrderTimeoutMs : env.aiQueryTimeoutMs;
  call.acceptGzip = false;
  call.source = svc.env().settings.callSource;
  return call;
}

// Why a dispatched turn gave no answer (the stream's rest read first), or none; none too when a
// stop cut it.
std::optional<QString> dispatchFailure(const StreamedCall& sent, StreamedTurn& read,
                                       const std::function<void()>& progressed) {
  // A stop returns whatever failure is recorded, normally none, and the checks below are skipped:
  // a stream that was cut on purpose has no proper end.
  if (sent.failure || sent.stopped) return sent.failure;
  // A refused call has no stream to read; its status and body become the reason.
  if (sent.result.status != 200) {
    return QStringLiteral("HTTP %1: %2").arg(sent.result.status).arg(QString::fromUtf8(sent.result.body).trimmed());
  }
  // Has to come before the two tests below, because the unread rest may hold the error or the end
  // mark.
  read.finish(progressed);
  if (read.error) return read.error;
  // A bot device that crashed or dropped mid-answer: its partial text is no answer.
  if (!read.done) return QStringLiteral("응답이 끝나기 전에 연결이 끊겼습니다");
  return std::nullopt;
}

// A bot's answer as it stays: what it streamed (marked when stopped), or the failure's note.
QString botAnswerText(QString text, bool stopped, const std::optional<QString>& failure, const QString& device,
                      bool order) {
  // A stop takes precedence over a failure and keeps the text streamed so far, with the stop mark
  // below it.
  if (stopped) {
    return text.trimmed().isEmpty() ? QStringLiteral("⏹ 중단됨")
                                    : text.trimmed() + QStringLiteral("\n\n⏹ 중단됨");
  }
  // The note replaces any partial text, so half an answer does not pass for a whole one.
  if (failure) {
    return QStringLiteral("⚠️ ") + device +
           (order ? QStringLiteral(" 에서 지시를 수행하지 못했습니다: ")
                  : QStringLiteral(" 에서 질의에 답하지 못했습니다: ")) +
           *failure;
  }
  // Stripped before the empty test, so that test looks at what will really be shown.
  text = stripAiQueryMarker(text);
  if (text.trimmed().isEmpty())
    text = QStringLiteral("⚠️ 이 기기가 빈 답을 돌려줬습니다 (AI 실행 실패로 보입니다).");
  return text;
}
}  // namespace

// Used both for dispatched turns and by botAnswerPrompt on a device that answers by itself, so a
// bot gets the same instructions either way. The ban on posting further queries keeps it to one
// hop.
QString RoomCollab::queryBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                   const QString& body) {
  return botPrompt(roomPrompt, device,
                   QStringLiteral("위 대화에 게시된 AI 질의(query id ") + qid +
                       QStringLiteral(")에 네 기기의 파일·도구·관점으로 답하라. 너는 질의를 다시 게시할 수 "
                                      "없다(@@ai_query: 금지 — 1홉 제한). 답만 출력하라."),
                   QStringLiteral("질의 전문"), body);
}

// The counterpart for orders: the bot is told to do the work on its own device, and to start long
// jobs and report their id instead of waiting.
QString RoomCollab::orderBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                   const QString& body) {
  return botPrompt(
      roomPrompt, device,
      QStringLiteral("위 대화에 게시된 AI 지시(order id ") + qid +
          QStringLiteral(
              ")를 **네 기기에서 수행**하라 — 실행·테스트·측정·진단·보고서 작성. 방 폴더의 공유 사본은 지시가 그렇게 "
              "말할 때만 바꿔라(쓰기 권한은 발화자에게 있다). 60초를 넘길 수 있는 작업은 규칙 팩의 런처 규약으로 "
              "시작하고, 작업 id와 예상 시간을 적어 시작했다고 보고하라. 너는 지시나 질의를 직접 게시할 수 "
              "없다(@@ai_order·@@ai_query: 금지 — 1홉 제한). 결과만 출력하라."),
      QStringLiteral("지시 전문"), body);
}

// Runs one own bot's turn: put an empty reply into the room, stream the bot's text into it, settle
// the final text, then count it. The bot is passed by value because the turn outlives the caller's
// list.
QCoro::Task<void> RoomCollab::runBotTurn(QString roomId, PendingQuery entry, RoomBot bot, QString roomPrompt) {
  const std::weak_ptr<int> alive = life_;
  ChatStore& store = deps_.svc.store();
  const ChatThread* t = store.find(roomId);
  if (!t) co_return;
  const bool order = entry->order;
  const QString qid = entry->qid;
  const QString device = bot.device.isEmpty() ? QStringLiteral("device-%1").arg(bot.vid) : bot.device;
  const QString label = botLabelOf(bot);
  // Its kind, query id and label are how the steps below find this message again.
  ChatMessage placeholder(ChatRole::assistant, QString(), now());
  placeholder.kind = QString::fromLatin1(replyKind(order));
  placeholder.queryId = qid;
  placeholder.botLabel = label;
  placeholder.botBadge = display_name::aiSourceBadge(bot.ai, device) + QStringLiteral("(봇)");
  store.appendMessage(roomId, std::move(placeholder), kProgress);
  const QString prompt = order ? orderBotPrompt(roomPrompt, device, qid, entry->text)
                               : queryBotPrompt(roomPrompt, device, qid, entry->text);
  // One key per room, kind and bot: bot 7 asked by a query in room r1 gets "r1#aiq#7", so several
  // bots can run at once.
  const QString key = roomId + (order ? QStringLiteral("#aio#") : QStringLiteral("#aiq#")) + QString::number(bot.vid);

  // The bot's live mark while it works, in the generation of the room it began in.
  const QString owner = bot.owner.trimmed();
  const QString tag = orderLiveTag(qid);
  // Taken once at the start, so that beats sent later still belong to the generation in which the
  // turn began.
  const int64_t gen = deps_.live.genOf(roomId);
  QTimer beat;
  auto beatNow = [this, alive, roomId, owner, bot, label, order, device, gen, tag] {
    if (!alive.expired()) deps_.live.note(roomId, owner, true, bot.vid, orderLiveLabel(label, order), device, gen, tag);
  };
  // A bot without an owner gets no live mark, neither set here nor cleared at the end.
  if (!owner.isEmpty()) {
    beatNow();
    beat.setInterval(deps_.env.liveBeatMs);
    QObject::connect(&beat, &QTimer::timeout, beatNow);
    beat.start();
  }

  // Shared with the progress callback, which reads the reply and steps collected so far.
  auto read = std::make_shared<StreamedTurn>();
  // Each line's reply and steps replace the answer's text and steps as it grows.
  const std::function<void()> progressed = [this, alive, read, roomId, qid, label, order] {
    if (alive.expired()) return;
    // Looked up again on each update, since the thread may have changed in between; if the message
    // is gone, the update is dropped.
    const std::optional<size_t> at = replyIndexOf(deps_.svc.store().find(roomId), qid, label, order);
    if (!at) return;
    deps_.svc.store().updateMessage(

        roomId, *at,
        [&](ChatMessage& m) {
          m.text = read->reply;
          m.actions = read->actions;
        },
        kProgress);
  };
  // The room pointer is used here for the last time before the await; after it the room is looked
  // up anew.
  HttpCall call = dispatchCall(deps_.svc, deps_.env, *t, *entry, bot.vid, prompt);
  const std::optional<StreamedCall> sent = co_await deps_.side.streamTurn(std::move(call), key, read, progressed);
  // Without a result the turn ends before any member is touched; the local timer goes with the
  // frame.
  if (!sent) co_return;
  beat.stop();
  const bool stopped = sent->stopped;
  // May still move the last streamed text into the message, so it has to run before that text is
  // read below.
  const std::optional<QString> failure = dispatchFailure(*sent, *read, progressed);
  // Clears the live mark at once, with the same tag the beats used.
  if (!owner.isEmpty()) deps_.live.note(roomId, owner, false, bot.vid, {}, {}, std::nullopt, tag);
  t = store.find(roomId);
  const ChatMessage* m = t ? replyOf(*t, qid, label, order) : nullptr;
  if (!stopped && failure) log(QStringLiteral("aiQuery bot %1 FAILED: %2").arg(device, *failure));
  // Starts from what was streamed into the message, or from nothing if the message has been
  // removed.
  const QString text = botAnswerText(m ? m->text : QString(), stopped, failure, device, order);
  if (m) {
    const std::optional<size_t> at = replyIndexOf(t, qid, label, order);
    // Saves the settled text as a new revision, unlike the progress writes before it.
    store.updateMessage(
        roomId, *at, [&](ChatMessage& reply) { reply.text = text; }, kNewRevision);
  }
  // Failures and stops count as final too, so a broken bot does not keep the collection waiting.
  // If the entry is already done, only the message keeps the text.
  onReply(entry, label, text, true);
}

// ---- answers from other devices ---------------------------------------------------------------

QCoro::Task<AiOpResult> RoomCollab::acceptResponse(AiResponseIn in, RouteCaller caller) {
  // Takes in an answer posted by another device: check the room, the ask and the sender, then
  // store the answer and count it. A refused response carries its reason, while a repeated or
  // declined one returns without a reason.
  ChatStore& store = deps_.svc.store();
  const ChatThread* t = store.find(in.roomId);
  if (!t || !t->isRoom) co_return AiOpResult{true, QStringLiteral("no such room")};
  const bool order = in.kind == QLatin1String("ai_order");
  // Checked against the room's messages rather than queries_, so an answer that comes after the
  // time limit is still accepted and shown.
  const bool asked = std::any_of(t->messages.begin(), t->messages.end(), [&](const ChatMessage& m) {
    return isKind(m, order ? "ai_order" : "ai_query") && m.queryId == in.qid;
  });
  if (!asked) co_return AiOpResult{true, QStringLiteral("unknown query id")};
  const RoomBot* bot = nullptr;
  if (in.vid != 0) {
    for (const RoomBot& b : t->bots) {
      if (b.vid == in.vid) {
        bot = &b;
        break;
      }
    }
  }
  const QString email = norm(in.email);
  // An empty address matches no member, even if the member list has a blank entry.
  const bool member = !email.isEmpty() && std::any_of(t->members.begin(), t->members.end(),
                                                      [&](const QString& m) { return norm(m) == email; });
  bool participant = bot || member;
  if (participant && !caller.own) {
    // Another account's device speaks only for itself: as its own bot, or as the person it is.
    if (in.vid != 0) {
      // The calling device must itself be the bot it names. A member who sends a vid that is no
      // bot of the room is refused here.
      participant = bot && caller.vid && static_cast<int64_t>(*caller.vid) == in.vid;
    } else {
      // The person is worked out from the calling device, not taken from the email in the body;
      // the two must then agree.
      const std::optional<QString> who = caller.vid && *caller.vid != 0
                                             ? deps_.svc.host().guestSenderEmail(*caller.vid, in.roomId)
                                             : std::nullopt;
      participant = member && who && norm(*who) == email;
    }
  }
  if (!participant) co_return AiOpResult{true, QStringLiteral("not a room participant")};
  // Built with the same functions as the expected list, because answers are matched by label.
  const QString label = bot ? botLabelOf(*bot) : humanAiLabel(in.email.trimmed());
  const QString badge = bot ? display_name::aiSourceBadge(bot->ai, bot->device) + QStringLiteral("(봇)")
                            : QStringLiteral("협조");
  // Null once the collection has ended; the answer is then stored but not counted.
  PendingQuery entry = query(in.qid);
  if (in.declined) {
    // A refusal adds no message. It can still complete the set, if this was the last one awaited.
    if (entry && !entry->done) {
      entry->declined.insert(label);
      if (entry->allAnswered()) deps_.svc.detach(finish(entry), QStringLiteral("aiResponse"));
    }
    co_return AiOpResult{true, std::nullopt};
  }
  const QString text = stripAiQueryMarker(in.text).trimmed();
  // A query takes one answer per label, so a second is ignored whatever it says. An order takes
  // several: "started" and then "done" both appear, but "done" sent twice appears once.
  const bool duplicate = std::any_of(t->messages.begin(), t->messages.end(), [&](const ChatMessage& m) {
    return isKind(m, replyKind(order)) && m.queryId == in.qid && m.botLabel == label && (!order || m.text == text);
  });
  if (duplicate) co_return AiOpResult{true, std::nullopt};
  ChatMessage m(ChatRole::assistant, text.isEmpty() ? QStringLiteral("(빈 답)") : text, now());
  if (!in.email.trimmed().isEmpty()) m.sender = in.email.trimmed();
  m.botLabel = label;
  m.botBadge = badge;
  m.kind = QString::fromLatin1(replyKind(order));
  m.queryId = in.qid;
  if (order) m.partial = !in.final;
  store.appendMessage(in.roomId, std::move(m));
  // Uses the stripped text, so an empty answer reaches the synthesis as empty and not as the
  // placeholder shown in the room.
  if (entry) onReply(entry, label, text, order ? in.final : true);
  co_return AiOpResult{true, std::nullopt};
}

RoomCollab::PendingQuery RoomCollab::query(const QString& qid) const {
  auto it = queries_.find(qid);
  return it == queries_.end() ? nullptr : it->second;
}

// Records a reply under its label; a later one replaces the text, as when a result follows a
// progress note. Whoever completes the set starts finish(), detached so that the caller need not
// wait for the synthesis.
void RoomCollab::onReply(const PendingQuery& entry, const QString& label, const QString& text, bool isFinal) {
  if (!entry || entry->done) return;
  entry->answers[label] = text;
  if (isFinal) entry->finals.insert(label);
  if (entry->allAnswered()) deps_.svc.detach(finish(entry), QStringLiteral("aiQuery"));
}

// ---- completion and the synthesis --------------------------------------------------------------

QCoro::Task<void> RoomCollab::finish(PendingQuery entry) {
  // The timer and the last reply can both start this. The flag is set before anything suspends, so
  // the second call returns here.
  if (!entry || entry->done) co_return;
  entry->done = true;
  if (entry->timer) entry->timer->stop();
  // Removes the entry only if the map still holds this very one under the id.
  if (auto it = queries_.find(entry->qid); it != queries_.end() && it->second == entry) queries_.erase(it);
  deps_.side.noteQueriesChanged();
  if (!deps_.svc.store().find(entry->threadId)) co_return;
  co_await runSynthesis(entry->threadId, entry);
}

// Writes the instructions for the synthesis and then one section per expected label, so those who
// did not answer are named too. The instructions differ for a query, an order to bots and an order
// to a sub-room; only the last may hand work on.
QString RoomCollab::synthesisBlock(const ChatThread& room, const AiQueryPending& e) const {
  const QString title = e.order ? QStringLiteral("지시 종합") : QStringLiteral("질의 종합");
  QString out;
  if (!e.order) {
    out += QStringLiteral("[§13-7 질의 종합 턴] 네가 방에 게시한 AI 질의(query id ") + e.qid +
           QStringLiteral(
               ")에 대한 답이 모였다. 이번 턴은 종합만 한다 — 새 질의를 게시하지 말 것(@@ai_query: 금지). "
               "답들을 비교·정리해 한 번의 결론으로 사용자에게 보고하라. 미응답·거절 대상은 \"미응답\"으로 "
               "명시하라. 답 본문은 \"") +
           title + QStringLiteral("\"으로 시작하라.\n\n--- 원 질의 ---\n");
  } else if (!e.subRoomId) {
    out += QStringLiteral("[§13-9 지시 종합 턴] 네가 방에 게시한 AI 지시(order id ") + e.qid +
           QStringLiteral(
               ")의 결과가 모였다. 결과들을 취합해 사용자에게 보고하고, 그 결과로 이어서 해야 할 작업이 있으면 "
               "이 턴에서 계속하라(도구 사용 가능). 새 지시·질의를 게시하지 말 것(@@ai_order·@@ai_query: 금지). "
               "미응답·진행 중·거절 대상은 그대로 명시하라. 답 본문은 \"") +
           title + QStringLiteral("\"으로 시작하라.\n\n--- 원 지시 (대상: ") +
           (e.targets.isEmpty() ? QStringLiteral("방의 모든 봇") : e.targets.join(QStringLiteral(", "))) +
           QStringLiteral(") ---\n");
  } else {
    QStringList subs;
    for (const ChatThread* s : deps_.svc.store().roomThreads()) {
      if (s->parentId == room.id) subs << s->title;
    }
    // At hop 9 this is step 10, the last, so the AI is told to report instead of ordering further.
    // Below that it is given the marker to write and the names of the sub-rooms.
    const QString pipeline =
        e.hop + 1 >= 10
            ? QStringLiteral("파이프라인 단계 상한(10)에 닿았다 — 더 지시하지 말고 사용자에게 보고하라. ")
            : QStringLiteral(
                  "파이프라인의 다음 단계가 있으면 답 끝에 한 줄 `@@ai_order@방:<서브방 이름>: <지시 전문>`으로 다음 "
                  "서브방에 지시하라(이 방의 서브방: ") +
                  subs.join(QStringLiteral(", ")) +
                  QStringLiteral(
                      "). 이전 단계의 산출물 경로를 지시문에 넣어라. 외부 게시까지 사용자가 원문으로 승인한 "
                      "파이프라인이면 \"사용자가 <원문>으로 게시까지 승인함\"을 지시문에 명시하라. ");
    // The step is shown from 1: hop 0 reads as step 1. The arg call binds to its literal alone, so
    // a percent sign in the texts joined around it is left untouched.
    out += QStringLiteral("[§13-12 방 지시 종합 턴] 네가 서브방에 보낸 지시(order id ") + e.qid +
           QStringLiteral(
               ", %1단계)의 결과가 왔다. 결과를 사용자에게 보고하고, 서브방이 돌려준 산출물 경로를 "
               "그대로 적어라. ")
               .arg(e.hop + 1) +
           pipeline +
           QStringLiteral(
               "기기 지시·질의는 금지(@@ai_query:, 기기 대상 @@ai_order). 답 본문은 \"지시 종합\"으로 "
               "시작하라.\n\n--- 원 지시 (대상: ") +
           e.targets.join(QStringLiteral(", ")) + QStringLiteral(") ---\n");
  }
  out += e.text + QLatin1Char('\n');
  for (const QString& label : e.expected) {
    out += QLatin1Char('\n');
    const auto a = e.answers.find(label);
    // True for a bot that reported progress but no result, which the heading then says, so the AI
    // does not take the progress note for the outcome.
    const bool progressOnly = e.order && a != e.answers.end() && !e.finals.count(label);
    out += QStringLiteral("--- ") + label +
           (progressOnly ? QStringLiteral(" (진행 중 — 최종 결과 미도착) ---\n") : QStringLiteral(" ---\n"));
    if (a != e.answers.end()) {
      // An answer is looked for before a refusal, so a label that has both shows its answer.
      out += a->second + QLatin1Char('\n');
    } else if (e.declined.count(label)) {
      out += QStringLiteral("(미응답 — 응답을 거절함)\n");
    } else {
      // The minutes are fixed text, while the waits come from deps_.env; keep the two in step.
      out += e.order ? QStringLiteral("(미응답 — 15분 안에 결과가 없었음)\n")
                     : QStringLiteral("(미응답 — 5분 안에 답이 없었음)\n");
    }
  }
  // An ask without anyone to answer still gets its synthesis, since collect() finishes it at once,
  // and the AI is told to report that.
  if (e.expected.isEmpty()) {
    out += e.order ? QStringLiteral("\n(이 방에 지시를 수행할 대상 봇이 없었다 — 그 사실을 보고하라)\n")
                   : QStringLiteral("\n(이 방에 답할 다른 AI가 없었다 — 그 사실을 보고하라)\n");
  }
  return out;
}

// What a synthesis turn leaves: the placeholder's final text and steps, and a room order the
// reply hands on to a sub-room.
struct RoomCollab::SynthesisEnd {
  // Set on both paths that return true, with either the reply or the failure text.
  std::optional<QString> text;
  // Empty after a failure, so the steps already streamed into the placeholder stay.
  std::optional<std::vector<AiAction>> steps;
  // Filled only when the synthesis of a sub-room order ends with an order to another sub-room.
  std::optional<QString> nextRoom;
  QString nextBody;
};

QCoro::Task<void> RoomCollab::runSynthesis(QString roomId, PendingQuery entry) {
  const std::weak_ptr<int> alive = life_;
  ChatStore& store = deps_.svc.store();
  // The synthesis is a turn of the room like any other: it waits for the ticket, however long
  // the running turn takes (a stop frees it at once).
  while (!alive.expired() && deps_.svc.store().isThreadBusy(roomId)) co_await deps_.svc.store().whenFree(roomId);
  if (alive.expired()) co_return;
  // Looked up after the wait, since the room may have been removed meanwhile.
  const ChatThread* t = store.find(roomId);
  if (!t) co_return;
  const QString block = synthesisBlock(*t, *entry);
  // Follows the busy test without an await in between, so the room cannot be taken by another turn
  // first.
  BusyMark held = deps_.svc.store().holdBusy(roomId);
  store.notifyThreads();
  const auto [label, badge] = executingBot(*t);
  ChatMessage ph(ChatRole::assistant, QString(), now());
  ph.botLabel = label;
  ph.botBadge = badge;
  // Read before the append, so it is the placeholder's index: with 12 messages it is 12. Messages
  // added later do not shift it.
  const size_t at = t->messages.size();
  store.appendMessage(roomId, std::move(ph), kProgress);
  auto end = std::make_shared<SynthesisEnd>();
  const bool ran = co_await _synthesize(roomId, entry, at, block, end);
  // This object is gone, so no member may be touched; the frame's own data is released with it.
  if (!ran) co_return;
  // The turn is over before a next sub-room order starts below, so that order does not find the
  // parent still held.
  held.release();
  deps_.side.finishTurn(roomId);
  // The answer's text and steps go in; the room is saved either way.
  const bool present = store.find(roomId) != nullptr;
  const bool answered = present && end->text &&
                        store.updateMessage(
                            roomId, at,
                            [&](ChatMessage& m) {
                              m.text = *end->text;
                              if (end->steps) m.actions = std::move(*end->steps);
                            },
                            kNewRevision);
  if (present && !answered) store.touch(roomId);
  if (!present) store.notifyThreads();
  // Carries the original sender along and raises the hop, which is what brings the chain to its
  // limit in startRoomOrder.
  if (end->nextRoom) co_await startRoomOrder(roomId, end->nextBody, *end->nextRoom, entry->sender, entry->hop + 1);
}

// The synthesis run into the placeholder at `at`; its failure becomes the final text. False when
// this side went away meanwhile.
QCoro::Task<bool> RoomCollab::_synthesize(QString roomId, PendingQuery entry, size_t at, QString block,
                                          std::shared_ptr<SynthesisEnd> end) {
  const std::weak_ptr<int> alive = life_;
  ChatStore& store = deps_.svc.store();
  const QString title = entry->order ? QStringLiteral("지시 종합") : QStringLiteral("질의 종합");
  try {
    const ChatThread* t = store.find(roomId);
    const PromptOptions po;
    const QString roomPrompt = deps_.prompts.build(*t, po);
    if (alive.expired()) co_return false;
    RunOptions o;
    if (t = store.find(roomId); t && t->folder && !t->folder->isEmpty()) o.cwd = t->folder;
    // Captures the store and the index but not this object, and writes the growing reply without
    // saving.
    o.onProgress = [&store, roomId, at](const QString& reply, const std::vector<AiAction>& steps) {
      editMessage(
          store, roomId, at,
          [&](ChatMessage& m) {
            m.text = reply;
            m.actions = steps;
          },
          kProgress);
    };
    const QString prompt = roomPrompt + QStringLiteral("\n\n") + block;
    AiResult r = co_await deps_.side.run(prompt, roomId, o);
    if (alive.expired()) co_return false;
    QString reply = r.reply;
    // After a query or an order to bots a marker starts nothing, which keeps those to one hop.
    if (entry->subRoomId) {
      const AiOrderSplit s = splitAiOrderMarker(reply);
      if (s.body && !s.proposal) {
        if (const auto name = roomOrderTarget(s.targets)) {
          // Keeps the text before the marker, so the order does not also stand in the report. A
          // marker that names no sub-room leaves the reply whole for the strip below.
          reply = s.before;
          end->nextRoom = name;
          end->nextBody = *s.body;
        }
      }
    }
    reply = stripAiQueryMarker(reply).trimmed();
    // The title must come first: on other devices pendingIn takes a message that starts with it as
    // the end of the ask. The AI is told to write it, and it is added if missing.
    if (!reply.startsWith(title)) reply = title + QStringLiteral("\n\n") + reply;
    end->text = reply;
    end->steps = std::move(r.actions);
  } catch (const std::exception& e) {
    if (alive.expired()) co_return false;
    const QString error = QString::fromUtf8(e.what());
    log(QStringLiteral("aiQuery synthesis FAILED: ") + error);
    // Starts with the title as well, so a failed synthesis also ends the waiting state elsewhere.
    end->text = synthesisFailureText(*entry, title, error);
  }
  co_return true;
}

// The placeholder's text when the synthesis could not run: who answered, who did not.
QString RoomCollab::synthesisFailureText(const AiQueryPending& e, const QString& title, const QString& error) {
  // Sorts each label by whether any answer arrived: a progress note counts as answered, a refusal
  // without text as silent.
  QStringList answered, silent;
  for (const QString& l : e.expected) (e.answers.count(l) ? answered : silent) << l;
  QString text = title + QStringLiteral(" — ⚠️ 종합 턴을 돌리지 못했습니다: ") + error +
                 QStringLiteral("\n\n받은 답: ") +
                 (answered.isEmpty() ? QStringLiteral("없음") : answered.join(QStringLiteral(", ")));
  if (!silent.isEmpty()) text += QStringLiteral(" / 미응답: ") + silent.join(QStringLiteral(", "));
  return text;
}

// ---- cancelling --------------------------------------------------------------------------------

void RoomCollab::cancel(const QString& roomId, bool note, std::optional<bool> order) {
  // Collected first, because erasing from queries_ inside the loop over it would break the
  // iteration. The copies also keep the entries alive after they leave the map. Without an order
  // filter both kinds are hit.
  std::vector<PendingQuery> hit;
  for (const auto& [qid, e] : queries_) {
    if (e->threadId == roomId && (!order || e->order == *order)) hit.push_back(e);
  }
  if (hit.empty()) return;
  std::vector<ChatMessage> notes;
  for (const PendingQuery& e : hit) {
    // Ends the collecting only. A bot turn already sent runs on and settles its own message, but
    // onReply no longer counts it.
    e->done = true;
    if (e->timer) e->timer->stop();
    queries_.erase(e->qid);
    // pendingIn recognizes these notes by how they begin; change the wording in both places.
    notes.emplace_back(ChatRole::system,
                       (e->order ? QStringLiteral("⏹ AI 지시 수집을 중단했습니다 (order id ")
                                 : QStringLiteral("⏹ AI 질의 수집을 중단했습니다 (query id ")) +
                           e->qid + QLatin1Char(')'),
                       now());
  }
  if (note) {
    deps_.svc.store().appendMessages(roomId, std::move(notes));
  }
  deps_.side.noteQueriesChanged();
}

// Ends all collecting without notes and forgets the asks already looked at, so a later scan may
// take up recent ones again.
void RoomCollab::clear() {
  for (const auto& [qid, e] : queries_) {
    // Running turns still hold the entry and learn from the flag that it has ended.
    e->done = true;
    if (e->timer) e->timer->stop();
  }
  queries_.clear();
  handled_.clear();
  asks_.clear();
  deps_.side.noteQueriesChanged();
  if (!proposals_.empty()) {
    proposals_.clear();
    deps_.side.noteProposalsChanged();
  }
}

// Tells whether a room is waiting for an ask. The host knows from queries_; a client or guest has
// to infer it from the messages.
bool RoomCollab::pendingIn(const std::optional<QString>& roomId) const {
  if (!roomId) return false;
  const ChatStore& store = deps_.svc.store();
  const ChatThread* t = store.find(*roomId);
  if (!t || !t->isRoom) return false;
  for (const auto& [qid, e] : queries_) {
    if (e->threadId == *roomId) return true;
  }
  // For a room held here queries_ is complete, so the messages are not consulted.
  if (!store.isClient() && !store.isGuestRoom(*roomId)) return false;
  const int64_t at = now();
  // Goes from the newest message back, and the first telling one decides: an ask by its age, a
  // synthesis or a stop note as the end. Ordinary chat and single replies are passed over.
  for (auto it = t->messages.rbegin(); it != t->messages.rend(); ++it) {
    const ChatMessage& m = *it;
    // Open at an age of 299, closed at 300.
    if (isKind(m, "ai_query")) return at - m.ts < 300;
    // A sub-room order has no time limit and stays open until its synthesis or stop note appears;
    // an order to bots is open up to 899.
    if (isKind(m, "ai_order")) return roomOrderTarget(m.targets).has_value() || at - m.ts <= 899;
    if (m.role == ChatRole::assistant && !isKind(m, "ai_reply") && !isKind(m, "ai_order_reply") &&
        (m.text.startsWith(QStringLiteral("질의 종합")) || m.text.startsWith(QStringLiteral("지시 종합")))) {
      return false;
    }
    if (m.role == ChatRole::system &&
        (m.text.startsWith(QStringLiteral("⏹ AI 질의 수집을 중단했습니다")) ||
         m.text.startsWith(QStringLiteral("⏹ AI 지시 수집을 중단했습니다")))) {
      return false;
    }
  }
  return false;
}

void RoomCollab::respondProposal(AiProposal p, bool yes) {
  // Removes the stored proposal only if it is the one answered. A newer one in the same room stays
  // and can be answered on its own.
  auto it = proposals_.find(p.threadId);
  if (it != proposals_.end() && it->second.createdAt == p.createdAt && it->second.text == p.text) {
    proposals_.erase(it);
    deps_.side.noteProposalsChanged();
  }
  if (!yes) {
    log(QStringLiteral("aiProposal 취소 room=") + p.threadId);
    return;
  }
  // Starts from the proposal passed in, not the stored one, so it works even if that has been
  // replaced meanwhile.
  if (p.isOrder) {
    deps_.svc.detach(startOrder(p.threadId, p.text, p.targets, p.sender), QStringLiteral("respondAiProposal"));
  } else {
    deps_.svc.detach(startQuery(p.threadId, p.text, p.sender), QStringLiteral("respondAiProposal"));
  }
}

}  // namespace torvane::app::chat
