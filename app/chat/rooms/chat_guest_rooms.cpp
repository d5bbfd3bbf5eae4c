// Guest rooms: the poll of their hosts with its back-off and marks, the manual retry, the
// removal answers, and this device attached as a guest room's bot.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/guest_rooms.h"
#include "app/core/i18n.h"
#include "app/core/json_read.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }
// Makes room ids and mail addresses fit for a query string, where a bare & or + would change the
// meaning.
QString encode(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

}  // namespace

// Seconds, from the injected clock when it gives a value and from the real one otherwise. Back-off
// times are compared on this scale.
int64_t ChatRooms::guestNow() const { return env_.system().clock().value_or(nowSecs()); }
int64_t ChatRooms::guestNowMs() const {
  const auto t = env_.system().clock();
  return t ? *t * 1000 : QDateTime::currentMSecsSinceEpoch();
}

// Brings the timer in line with the bindings: none left drops it, and a running one is kept, so
// repeated calls do not start the interval over.
void ChatRooms::ensureGuestPoll() {
  if (bindings_.empty()) {
    guestPollTimer_.reset();
    return;
  }
  if (guestPollTimer_) return;
  guestPollTimer_ = std::make_unique<QTimer>();
  guestPollTimer_->setInterval(env_.settings.guestPollMs);
  connect(guestPollTimer_.get(), &QTimer::timeout, this,
          [this] { svc_.detach(refreshGuestRooms(), QStringLiteral("guest poll")); });
  guestPollTimer_->start();
}

bool ChatRooms::isSelfBoundGuestRoom(const QString& roomId) const {
  // A vid of 0 counts as not known and matches no binding.
  const int64_t me = svc_.selfVid();
  for (const GuestRoomBinding& b : bindings_)
    if (b.roomId == roomId) return me != 0 && b.hostVid == me;
  return false;
}

bool ChatRooms::guestHostDown(const QString& roomId) const {
  const auto it = guestFailures_.find(roomId);
  // One failure is not yet down; the second is, the same limit at which noteGuestHostAway marks
  // the room.
  return it != guestFailures_.end() && it->second > 1;
}

// Reads the mark on the thread, not the failure count, so it can differ from guestHostDown() after
// a manual retry has erased the count.
bool ChatRooms::guestHostDownFor(const QString& roomId) const {
  const ChatThread* t = find(roomId);
  return t && t->guestHostVid.has_value() && t->guestHostDown;
}

int ChatRooms::guestFailureCount(const QString& roomId) const {
  const auto it = guestFailures_.find(roomId);
  return it == guestFailures_.end() ? 0 : it->second;
}

int64_t ChatRooms::guestNextTry(const QString& roomId) const {
  const auto it = guestNextTry_.find(roomId);
  // 0 stands for no wait, so a room without an entry is due at the next pass.
  return it == guestNextTry_.end() ? 0 : it->second;
}

// Forgetting the failures makes the room due at once and starts its back-off from the beginning.
// If a pass is already running, refreshGuestRooms() returns straight away and the room waits for a
// later one.
QCoro::Task<void> ChatRooms::retryGuestRoomNow(QString roomId) {
  guestFailures_.erase(roomId);
  guestNextTry_.erase(roomId);
  co_await refreshGuestRooms();
}

// Takes the binding by value because `bindings_` may change while the call is out. The result has
// three forms: `meta` for an answer, `refusal` for an HTTP error with its status and body, and
// neither when the host was not reached.
QCoro::Task<ChatRooms::GuestMeta> ChatRooms::fetchGuestMeta(GuestRoomBinding b) {
  QString path = QStringLiteral("/roommeta?id=") + encode(b.roomId);
  const QString email = svc_.selfEmail().value_or(QString());
  if (!email.isEmpty()) path += QStringLiteral("&email=") + encode(email);
  GuestMeta out;
  try {
    out.meta = co_await svc_.client().remoteCall(QStringLiteral("GET"), path, std::nullopt,
                                                 env_.settings.guestMetaTimeoutSecs,
                                                 ulaForVid(static_cast<uint64_t>(b.hostVid)));
  } catch (const RemoteHttpException& e) {
    out.refusal = std::make_pair(e.statusCode, e.body);
  } catch (const std::exception&) {
    // Neither an answer nor a refusal: the poll counts the host as away and logs it, throttled.
  }
  co_return out;
}

QCoro::Task<void> ChatRooms::refreshGuestRooms() {
  // One pass at a time: a timer tick during a slow pass would otherwise ask the same hosts again
  // and count their failures twice.
  if (guestPolling_ || bindings_.empty()) co_return;
  guestPolling_ = true;
  QPointer<ChatRooms> alive(this);
  try {
    co_await guestPollPass();
  } catch (...) {
    // Without this reset a single exception would leave the flag set and stop the polling for
    // good. The object may have been destroyed during the wait, hence the check.
    if (alive) guestPolling_ = false;
    throw;
  }
  if (alive) guestPolling_ = false;
}

QCoro::Task<void> ChatRooms::guestPollPass() {
  QPointer<ChatRooms> alive(this);
  const int64_t start = guestNow();
  std::vector<GuestRoomBinding> due;
  // Copies the due bindings, since the waits below give other code the chance to change the list.
  for (const GuestRoomBinding& b : bindings_)
    if (guestNextTry(b.roomId) <= start) due.push_back(b);
  // Every due room is asked at once; the answers are then taken one room after another.
  std::vector<QCoro::Task<GuestMeta>> calls;
  calls.reserve(due.size());
  for (const GuestRoomBinding& b : due) calls.push_back(fetchGuestMeta(b));
  std::vector<GuestMeta> answers;
  answers.reserve(due.size());
  // The calls are already running, so waiting for them in order takes about as long as the slowest
  // one, and answers[i] belongs to due[i].
  for (auto& c : calls) answers.push_back(co_await std::move(c));
  if (!alive) co_return;
  bool changed = false;
  const int64_t me = svc_.selfVid();
  for (size_t i = 0; i < due.size(); ++i) {
    const QString id = due[i].roomId;
    const bool gone = co_await selfBoundRoomGone(id);
    if (!alive) co_return;
    // Comes before the answer is looked at: a room whose own store no longer holds it is deleted
    // whatever the host said.
    if (gone) {
      log(QStringLiteral("R10 ⑥-b self-bound room ") + id + QStringLiteral(" — canon gone, binding dropped"));
      co_await svc_.store().deleteThread(id);
      if (!alive) co_return;
      continue;
    }
    if (takeGuestAnswer(id, answers[i], me)) changed = true;
  }
  if (changed) refreshRoomBotCache();
}

bool ChatRooms::takeGuestAnswer(const QString& id, const GuestMeta& a, int64_t me) {
  if (!a.meta && !a.refusal) return noteGuestHostAway(id);
  // Even a refusal proves that the host can be reached, so the back-off ends here in both cases.
  guestFailures_.erase(id);
  guestNextTry_.erase(id);
  // What the poll learns of the host's reach lives in memory; `changed` when a listener shows it.
  const bool known = find(id) != nullptr;
  const bool changed = store().noteGuestHostUp(id, guestNowMs());
  GuestRoomBinding* binding = bindingFor(id);
  // The call stands left of || on purpose: with `changed` first, a true value would skip the
  // refusal altogether.
  if (a.refusal) return noteGuestRefusal(id, a.refusal->first, a.refusal->second, binding) || changed;
  if (binding) binding->notServed = false;
  // takeGuestMeta() uses the thread without a null check at its start, so a room with no thread
  // has to leave here.
  if (!known) return changed;
  return takeGuestMeta(id, *a.meta, binding, me) || changed;
}

bool ChatRooms::noteGuestHostAway(const QString& id) {
  bool changed = false;
  // Counts failures in a row, since any answer erases the entry. The wait grows out of this count,
  // and listeners see the host as down from the second failure.
  const int n = ++guestFailures_[id];
  const int64_t backoff = guestBackoffSecs(n);
  guestNextTry_[id] = guestNow() + backoff;
  if (n >= 2) changed = store().noteGuestHostDown(id);
  if (guestFailureLogged(n)) {
    log(QStringLiteral("§6bz-122 guest room %1 — host unreachable x%2, next try in %3s").arg(id).arg(n).arg(backoff));
  }
  return changed;
}

bool ChatRooms::noteGuestRefusal(const QString& id, int status, const QString& body, GuestRoomBinding* binding) {
  const GuestPollAction act = planGuestPollAction(status, body);
  // Other refusals change nothing here; only a removal or a host that no longer has the room is
  // recorded.
  if (act != GuestPollAction::removedDrop && act != GuestPollAction::markHostGone) return false;
  const ChatStore::GuestGone gone = store().noteGuestHostGone(id, act == GuestPollAction::removedDrop, guestNowMs());
  if (gone.removed) {
    log(QStringLiteral("§6bz-84 guest room ") + id +
        QStringLiteral(" — removed by host; notice pending, room will be dropped"));
  }
  const bool changed = gone.gone || gone.removed;
  // Logs once per spell: the flag stays up through later refusals until takeGuestAnswer clears it
  // on a good answer.
  if (binding && !binding->notServed) {
    binding->notServed = true;
    log(QStringLiteral("§5: guest room %1 — host answers %2; shell kept, marked not-served (no auto-cleanup)")
            .arg(id)
            .arg(status));
  }
  return changed;
}

bool ChatRooms::takeGuestMeta(const QString& id, const json& meta, GuestRoomBinding* binding, int64_t me) {
  const bool servedAgain = find(id)->guestRemoved;
  bool changed = store().noteGuestServed(id, servedAgain);
  if (servedAgain) log(QStringLiteral("§6bz-77 guest room ") + id + QStringLiteral(" — served again, lock cleared"));
  svc_.detach(svc_.pushGuestRoomOutputs(id), QStringLiteral("guest poll"));
  changed = store().takeGuestMeta(id, meta) || changed;
  // Looked up anew after the store calls above, and it may be missing by now.
  const ChatThread* t = find(id);
  if (!t) return changed;
  // Only for a room hosted by this very device whose bot is missing, and at most once a minute:
  // after a try at second 1000, 1059 is too early and 1060 is allowed. The time is noted before
  // the attempt starts, so a poll during a slow attempt does not begin another.
  if (binding && me != 0 && binding->hostVid == me && !t->hasBot(me) && guestNow() - botReattach(id) > 59) {
    botReattachAt_[id] = guestNow();
    svc_.detach(reattachGuestBot(id), QStringLiteral("guest poll"));
  }
  return takeGuestTitle(id, *t, meta, binding) || changed;
}

bool ChatRooms::takeGuestTitle(const QString& id, const ChatThread& t, const json& meta, GuestRoomBinding* binding) {
  // A missing or empty title keeps the present one, so a sparse answer does not blank the room's
  // name.
  const QString title = jr::textOr(meta, "title").isEmpty() ? t.title : jr::textOr(meta, "title");
  if (binding && title != binding->title) {
    binding->title = title;
    saveGuestRooms();
  }
  const bool current = svc_.store().currentId() == id;
  const int64_t updatedAt = jr::numberOr(meta, "updatedAt", 0) != 0 ? jr::numberOr(meta, "updatedAt", 0) : t.updatedAt;
  // -1 means the host gave no count, which then does not count as a difference.
  const int64_t msgs = jr::numberOr(meta, "msgs", -1);
  // The open room's listing is left alone here, though a new title has already been saved in its
  // binding above.
  if (current || (title == t.title && updatedAt == t.updatedAt && (msgs < 0 || msgs == t.msgs))) return false;
  store().setGuestListing(id, title, msgs, updatedAt);

  return true;
}

int64_t ChatRooms::botReattach(const QString& roomId) const {
  const auto it = botReattachAt_.find(roomId);
  return it == botReattachAt_.end() ? 0 : it->second;
}

QCoro::Task<void> ChatRooms::reattachGuestBot(QString roomId) {
  QPointer<ChatRooms> alive(this);
  std::optional<QString> failure;
  try {
    co_await attachGuestBot(roomId);
  } catch (const std::exception& e) {
    // A failure is only logged; the poll tries again once the minute has passed and the bot is
    // still missing.
    failure = errorOf(e);
  }
  if (!alive) co_return;
  if (failure) {
    log(QStringLiteral("R10 ⑥-c self-bound room ") + roomId + QStringLiteral(" — bot attach retry failed: ") +
        *failure);
  } else {
    log(QStringLiteral("R10 ⑥-c self-bound room ") + roomId + QStringLiteral(" — bot attached on retry"));
  }
}

QString ChatRooms::msgNotGuestRoom() {
  return i18n::tr(QStringLiteral("게스트 방이 아니거나 기기 정보가 없습니다."),
                  QStringLiteral("Not a guest room, or device info missing."),
                  {QStringLiteral("不是访客房间，或缺少设备信息。"), QStringLiteral("不是訪客房間，或缺少裝置資訊。"),
                   QStringLiteral("ゲストルームではないか、機器情報がありません。")});
}

QCoro::Task<void> ChatRooms::attachGuestBot(QString roomId) {
  const int64_t me = svc_.selfVid();
  // Needs a binding and a known vid for this device; otherwise it throws before anything is
  // written.
  if (!bindingFor(roomId) || me == 0) throw std::runtime_error(msgNotGuestRoom().toStdString());
  QDir().mkpath(svc_.folders().defaultGuestBotFolder(roomId));
  // Saved before the host is asked, so the binding names this device as bot even when the call
  // below fails.
  bindingFor(roomId)->botVid = me;
  saveGuestRooms();
  json body = json::object();
  body["op"] = "add";
  body["vid"] = me;
  body["ownerEmail"] = svc_.selfEmail().value_or(QString()).toStdString();
  body["deviceName"] = svc_.selfDeviceName().toStdString();
  body["aiSource"] = "mine";
  QPointer<ChatRooms> alive(this);
  co_await svc_.client().threadCall(roomId, QStringLiteral("POST"), QStringLiteral("/bot?id=") + encode(roomId),
                                    std::move(body));
  // A room deleted meanwhile is not fetched back.
  if (!alive || !bindingFor(roomId)) co_return;
  co_await svc_.client().fetchRemoteThread(roomId);
  if (!alive) co_return;
  refreshRoomBotCache();
  svc_.store().announceList();
}

QString ChatRooms::deviceNameForVid(int64_t vid) const {
  if (vid == 0) return {};
  if (vid == svc_.selfVid()) return svc_.selfDeviceName();
  // An unknown device gives an empty name, as does vid 0.
  const auto d = deviceFor(vid);
  return d ? d->deviceName : QString();
}

}  // namespace torvane::app::chat

namespace torvane::app::chat {

QCoro::Task<bool> ChatRooms::selfBoundRoomGone(QString roomId) {
  if (!isSelfBoundGuestRoom(roomId)) co_return false;
  // With no readable store folder nothing can be said about the room, so it counts as present: a
  // true from here makes the poll delete the thread.
  const auto root = svc_.publicHostSide().root();
  if (!root || !QFileInfo(*root).isDir()) co_return false;
  co_return (co_await svc_.guestStoreHoldingRoom(roomId)) == nullptr;
}

}  // namespace torvane::app::chat
