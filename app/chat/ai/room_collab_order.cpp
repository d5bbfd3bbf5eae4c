// AI orders: work handed to the room's bots (collected like queries, with progress answers and a
// longer wait) or to one sub-room (a room order: the host runs a turn there and posts its answer
// back, and the parent's synthesis may order the next sub-room, up to ten steps).
#include "app/chat/ai/room_collab.h"

#include "app/chat/ai/ai_markers.h"
#include "app/chat/ai/live_marks.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/display_name.h"

namespace torvane::app::chat {

namespace {

// Hops count from 0, so steps 0 to 9 run and hop 10 is refused. The note in startRoomOrder and the
// limit in synthesisBlock spell out the 10 themselves and must change together with this.
constexpr int kPipelineSteps = 10;

QString norm(const QString& s) { return s.trimmed().toLower(); }

// The pointers belong to the store; use them before the next await.
std::vector<const ChatThread*> subRoomsOf(const ChatStore& store, const QString& roomId) {
  std::vector<const ChatThread*> out;
  for (const ChatThread* t : store.roomThreads()) {
    if (t->parentId == roomId) out.push_back(t);
  }
  return out;
}

}  // namespace

// Tells whether an order is meant for a device or person. No targets means everyone, but targets
// that are all sub-rooms or blank match nobody. The host uses it to list whom it expects and each
// device to decide whether to act, so both sides reach their decision by the same rule.
bool RoomCollab::orderTargets(const QStringList& targets, const QString& deviceName, const QString& email) {
  if (targets.isEmpty()) return true;
  QStringList keys;
  // Blank names are dropped; startOrder passes an empty device name when it tests a person.
  for (const QString& k : {deviceName, email, display_name::shortDisplayName(email)}) {
    if (!norm(k).isEmpty()) keys << norm(k);
  }
  for (const QString& target : targets) {
    QString t = target.trimmed();
    if (t.startsWith(QStringLiteral("방:"))) continue;
    // Removes one leading @, so "@all" is compared as "all".
    if (t.startsWith(QLatin1Char('@'))) t = t.mid(1);
    t = norm(t);
    if (t.isEmpty()) continue;
    if (t == QStringLiteral("모두") || t == QLatin1String("all") || t == QStringLiteral("전원")) return true;
    for (const QString& k : keys) {
      // The key must contain the target, not the reverse: "@studio" fits the device "Studio-PC". A
      // single letter has to equal the whole key, or it would match nearly anyone.
      if (t == k || (t.size() >= 2 && k.contains(t))) return true;
    }
  }
  return false;
}

// Starts an order on the host. Targets that name a sub-room go to startRoomOrder; otherwise the
// matching bots and people are expected and collect() gathers their replies.
QCoro::Task<void> RoomCollab::startOrder(QString roomId, QString body, QStringList targets, QString sender) {
  ChatStore& store = deps_.svc.store();
  if (store.isClient()) co_return;
  if (const auto name = roomOrderTarget(targets)) {
    co_await startRoomOrder(roomId, body, *name, sender);
    co_return;
  }
  const ChatThread* t = store.find(roomId);
  if (!t) co_return;
  // Replaces an order still open in this room, without a note; open queries go on. It comes after
  // the room lookup, so a missing room cancels nothing.
  cancel(roomId, false, true);
  PendingQuery entry = newAsk(*t, body, sender, true, targets);
  // Bots of this account are dispatched from here. Bots of other accounts are expected too, but
  // they find the posted order in their own scan and respond by themselves.
  std::vector<RoomBot> own;
  for (const RoomBot& b : queryBots(*t)) {
    if (!orderTargets(targets, b.device, b.owner)) continue;
    entry->expected << botLabelOf(b);
    if (isOwnAccountBot(b)) own.push_back(b);
  }
  for (const QString& e : queryHumans(*t, sender)) {
    // People can be targeted by address or short name only. Their AI has no tools and replies that
    // it cannot execute.
    if (orderTargets(targets, QString(), e)) entry->expected << humanAiLabel(e);
  }
  postAsk(*t, entry,
          QStringLiteral("aiOrder start room=%1 qid=%2 targets=%3 expected=%4")
              .arg(roomId, entry->qid, targets.join(QLatin1Char(',')), entry->expected.join(QLatin1Char('|'))));
  co_await collect(roomId, entry, std::move(own), deps_.env.aiOrderTimeoutMs);
}

// ---- room orders ------------------------------------------------------------------------------

QCoro::Task<void> RoomCollab::startRoomOrder(QString roomId, QString body, QString name, QString sender, int hop) {
  ChatStore& store = deps_.svc.store();
  if (store.isClient()) co_return;
  const ChatThread* t = store.find(roomId);
  if (!t) co_return;
  const std::vector<const ChatThread*> subs = subRoomsOf(store, roomId);
  // Titles are compared trimmed and without case. If two sub-rooms share a title, the first one in
  // the store's order gets the work.
  const auto sub = std::find_if(subs.begin(), subs.end(),
                                [&](const ChatThread* s) { return norm(s->title) == norm(name); });
  // The note lists the titles that do exist, and an order already running in the room is left
  // alone.
  if (sub == subs.end()) {
    QStringList titles;
    for (const ChatThread* s : subs) titles << s->title;
    postNote(roomId, QStringLiteral("방 지시 대상 \"") + name + QStringLiteral("\" 서브방이 없습니다") +
                         (titles.isEmpty() ? QStringLiteral(" (이 방에는 서브방이 없음)")
                                           : QStringLiteral(" — 있는 서브방: ") + titles.join(QStringLiteral(", "))) +
                         QStringLiteral(". 지시를 게시하지 않았습니다."));
    co_return;
  }
  if (hop >= kPipelineSteps) {
    // The AI was told the limit; a marker it still writes runs no further sub-room turn.
    log(QStringLiteral("roomOrder refused room=%1 sub=%2 hop=%3").arg(roomId, (*sub)->id).arg(hop));
    postNote(roomId, QStringLiteral("⏹ 파이프라인 단계 상한(10)에 닿아 서브방 \"") + (*sub)->title +
                         QStringLiteral("\"에 지시를 보내지 않았습니다."));
    co_return;
  }
  // Comes after both refusals, so an order that is not posted does not end the one in progress.
  cancel(roomId, false, true);
  // The prefixed target keeps other devices from acting on the message, and pendingIn recognizes a
  // room order by it.
  PendingQuery entry = newAsk(*t, body, sender, true, {QStringLiteral("방:") + (*sub)->title});
  entry->subRoomId = (*sub)->id;
  entry->hop = hop;
  // A single label is expected, so one final reply completes the order.
  entry->expected << roomOrderLabel(**sub);
  postAsk(*t, entry,
          QStringLiteral("roomOrder start room=%1 qid=%2 sub=%3 hop=%4").arg(roomId, entry->qid, (*sub)->id).arg(hop));
  // collect() is not used, so the entry has no timer: a room order stays open until a final reply
  // or a cancel, however long the sub-room works.
  deps_.svc.detach(runRoomOrderTurn(roomId, entry, (*sub)->id), QStringLiteral("roomOrder"));
}

// Runs the order as a turn of the sub-room: wait until it is free, hold it, run, then find the
// answer among the messages the turn added and post it to the parent.
QCoro::Task<void> RoomCollab::runRoomOrderTurn(QString roomId, PendingQuery entry, QString subRoomId) {
  const std::weak_ptr<int> alive = life_;
  ChatStore& store = deps_.svc.store();
  // The test repeats after each wait because another waiter may have taken the room first. A
  // cancelled order leaves through the done flag.
  while (!alive.expired() && !entry->done && deps_.svc.store().isThreadBusy(subRoomId))
    co_await deps_.svc.store().whenFree(subRoomId);
  if (alive.expired() || entry->done) co_return;
  const ChatThread* parent = store.find(roomId);
  const ChatThread* sub = store.find(subRoomId);
  if (!parent || !sub) co_return;
  const QString instruction =
      QStringLiteral("[§13-12 방 지시 — 메인방 \"") + parent->title + QStringLiteral("\"의 AI가 이 방(\"") +
      sub->title + QStringLiteral("\")에 보낸 지시, order id ") + entry->qid +
      QStringLiteral(
          "]\n이 턴은 메인방의 지시로 돈다. 지시를 이 방의 폴더·규칙·직원 md로 수행하고 결과를 답하라. "
          "결과 파일은 이 방의 `") +
      RoomDirNames::of(sub->dirLang).docs +
      QStringLiteral(
          "\\<종류>\\` 아래에 두고 답에 **경로**를 적어라 — 메인방 폴더나 공용 폴더에 만들지 말 것. 60초를 "
          "넘길 수 있는 작업은 런처 규약으로 시작하고 \"시작했다\"와 작업 id로 답하라 — 그 결과는 나중에 "
          "메인방으로 저절로 올라간다. 외부 게시(업로드)는 지시문에 사용자의 승인이 적혀 있을 때만 하라. 이 "
          "턴은 지시나 질의(@@ai_order·@@ai_query:)를 낼 수 없다(1홉).\n\n--- 지시 전문 ---\n") +
      entry->text;
  // Marks where this turn's messages begin. With 12 messages present it is 12, so an older answer
  // cannot be mistaken for the result.
  const int64_t firstIndex = static_cast<int64_t>(sub->messages.size());
  const int64_t startedAt = now();
  // No await stands between the last busy test and this hold, so no other turn can slip in.
  BusyMark held = deps_.svc.store().holdBusy(subRoomId);
  store.notifyThreads();
  const std::optional<QString> sender = entry->sender.isEmpty() ? std::nullopt : std::optional<QString>(entry->sender);
  std::optional<QString> failure;
  try {
    co_await deps_.side.roomOrderTurn(subRoomId, instruction, sender);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (alive.expired()) co_return;
  // Released before finishTurn and the notification, so neither runs while this turn still holds
  // the room.
  held.release();
  deps_.side.finishTurn(subRoomId);
  store.notifyThreads();
  QString answer;
  // The room is looked up again, because the earlier pointer may not have survived the turn.
  if (!failure && (sub = store.find(subRoomId))) {
    answer = lastPlainAssistantText(*sub, firstIndex);
    // A turn that failed left its note instead of a reply.
    for (auto i = static_cast<size_t>(firstIndex); answer.isEmpty() && i < sub->messages.size(); ++i) {
      const ChatMessage& n = sub->messages[i];
      // The warning sign is two UTF-16 units plus a space, hence mid(3). With several such notes
      // the last one is reported.
      if (n.role == ChatRole::system && n.text.startsWith(QStringLiteral("⚠️ "))) failure = n.text.mid(3);
    }
  }
  if (failure) {
    log(QStringLiteral("roomOrder turn FAILED: ") + *failure);
    // Posted as final: with no timer on a room order, a failure that was not final would leave it
    // open.
    co_await postOrderReply(entry, subRoomId,
                            QStringLiteral("⚠️ 서브방 턴을 돌리지 못했습니다: ") + *failure, true);
    co_return;
  }
  // If the turn left a background job running, the reply is marked partial and the order waits for
  // a later final one through postRoomOrderReply.
  const bool more = co_await deps_.side.hasLiveJob(subRoomId, startedAt);
  if (alive.expired()) co_return;
  co_await postOrderReply(entry, subRoomId, answer, !more);
}

// Adds the sub-room's answer to the parent room and then counts it. A null or finished entry is
// dropped, which covers replies that arrive after a cancel.
QCoro::Task<void> RoomCollab::postOrderReply(PendingQuery entry, QString subRoomId, QString text, bool final) {
  ChatStore& store = deps_.svc.store();
  if (!entry || entry->done) co_return;
  if (!store.find(entry->threadId)) co_return;
  const ChatThread* sub = store.find(subRoomId);
  // If the sub-room is gone, the label the order expected is used, so the reply still counts for
  // it.
  const QString label = sub ? roomOrderLabel(*sub) : entry->expected.value(0);
  const QString answer = stripAiQueryMarker(text).trimmed();
  QString shown = answer.isEmpty() ? QStringLiteral("(빈 답)") : answer;
  if (!final) {
    shown += QStringLiteral("\n\n(진행 중 — 서브방의 백그라운드 작업이 끝나면 최종 결과가 이어서 올라옵니다)");
  }
  ChatMessage m(ChatRole::assistant, shown, now());
  if (const auto me = deps_.svc.selfEmail(); me && !me->isEmpty()) m.sender = *me;
  m.botLabel = label;
  m.botBadge = QStringLiteral("서브방");
  m.kind = QStringLiteral("ai_order_reply");
  m.queryId = entry->qid;
  m.partial = !final;
  store.appendMessage(entry->threadId, std::move(m));

  // Comes after the message is stored, since a final reply can start the synthesis that reads the
  // room. It passes the bare answer without the added display text.
  onReply(entry, label, answer, final);
}

// Returns null when no open order was sent to this sub-room.
RoomCollab::PendingQuery RoomCollab::pendingRoomOrderFor(const QString& subRoomId) const {
  for (const auto& [qid, e] : queries_) {
    if (e->order && !e->done && e->subRoomId == subRoomId) return e;
  }
  return nullptr;
}

std::optional<QString> RoomCollab::roomOrderFor(const QString& subRoomId) const {
  const PendingQuery e = pendingRoomOrderFor(subRoomId);
  return e ? std::optional<QString>(e->qid) : std::nullopt;
}

QCoro::Task<void> RoomCollab::postRoomOrderReply(QString qid, QString subRoomId, QString text, bool final) {
  // A finished or cancelled order is no longer in queries_, so the lookup gives null and the reply
  // is dropped.
  co_await postOrderReply(query(qid), std::move(subRoomId), std::move(text), final);
}

// Searches from the newest message back to firstIndex and takes the first assistant message
// without a kind, which skips posted asks and their replies. The signed index makes an empty
// thread end at once, and a negative firstIndex counts as 0.
QString lastPlainAssistantText(const ChatThread& t, int64_t firstIndex) {
  for (int64_t i = static_cast<int64_t>(t.messages.size()) - 1; i >= std::max<int64_t>(firstIndex, 0); --i) {
    const ChatMessage& m = t.messages[static_cast<size_t>(i)];
    if (m.role == ChatRole::assistant && (!m.kind || m.kind->isEmpty())) return m.text;
  }
  return {};
}

}  // namespace torvane::app::chat
