/*
 * Implements the host side of the chat: it classes callers by this device's share grants, builds
 * and caches the JSON its routes answer, holds long polls, stores incoming messages and runs the
 * server. Threads live in the service's store, and pointers to them are looked up again after a
 * co_await. Serialised copies are cached by weak pointer and matched against the thread's state,
 * with large ones made by a worker pool and handed back to the loop. Waiting requests are parked
 * as coroutine handles and resumed in short passes. ensureServerForOverlay is the entry that
 * decides whether the server starts, rebinds or stops.
 */
#include <QCoroSignal>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QElapsedTimer>
#include <QTimer>
#include <set>

#include "app/chat/store/chat_files.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/host/chat_host.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/guest_rooms.h"
#include "app/core/i18n.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }
QString norm(const QString& s) { return s.trimmed().toLower(); }

// An id that matches none of these, an empty one included, gets the last label.
QString engineLabel(const QString& id) {
  if (id == QLatin1String("codex")) return QStringLiteral("Codex");
  if (id == QLatin1String("gemini")) return QStringLiteral("Gemini CLI");
  if (id == QLatin1String("antigravity")) return QStringLiteral("Antigravity");
  if (id == QLatin1String("custom")) return QStringLiteral("Custom");
  return QStringLiteral("Claude Code");
}

}  // namespace

ChatHost::ChatHost(ChatService& owner) : svc_(owner), env_(owner.env()) {
  // Copies of two threads at a time at most; each holds one state of its thread.
  wirePool_.setMaxThreadCount(2);
  const ChatStore* store = &svc_.store();
  // Titles and the engine are not part of an answer's key, so the cached /threads answers have to
  // be emptied on these signals.
  for (auto signal : {&ChatStore::threadsChanged, &ChatStore::threadListChanged, &ChatStore::settingsChanged,
                      &ChatStore::accountChanged})
    connect(store, signal, this, [this] { threadsAnswers_.clear(); });
}

ChatHost::~ChatHost() = default;

void ChatHost::log(const QString& line) const { svc_.log(line); }
std::optional<QString> ChatHost::selfEmail() const { return svc_.selfEmail(); }
int64_t ChatHost::selfVid() const { return svc_.selfVid(); }
QString ChatHost::selfDeviceName() const { return svc_.selfDeviceName(); }
bool ChatHost::guestMode() const { return svc_.guestMode(); }
bool ChatHost::publicHost() const { return svc_.store().publicHost(); }
const ChatSettings& ChatHost::settings() const { return svc_.store().settings(); }
std::vector<const ChatThread*> ChatHost::threads() const {
  const auto list = svc_.store().threads();
  return {list.begin(), list.end()};
}
const ChatThread* ChatHost::roomParentWithinDepth(const ChatThread* t) const {
  return svc_.store().roomParentWithinDepth(t);
}
bool ChatHost::isMirrorOfRoom(const ChatThread& t) const { return svc_.store().isMirrorOfRoom(t); }
bool ChatHost::isUnnamedRoomTitle(const QString& title) { return ChatStore::isUnnamedRoomTitle(title); }

QCoro::Task<void> ChatHost::ensureLoaded() { co_await svc_.ensureLoaded(); }
const ChatThread* ChatHost::find(const QString& id) const { return svc_.store().find(id); }
bool ChatHost::isGuestRoom(const QString& id) const { return svc_.store().isGuestRoom(id); }
bool ChatHost::setRead(const QString& threadId, int64_t count, const std::optional<QString>& email, bool open) {
  return svc_.store().setRead(threadId, count, email, open);
}
int64_t ChatHost::readCountOfId(const QString& id, const std::optional<QString>& email) const {
  return svc_.store().readCountOfId(id, email);
}
QCoro::Task<void> ChatHost::renameThread(QString threadId, QString title) {
  co_await svc_.store().renameThread(std::move(threadId), std::move(title));
}
QCoro::Task<void> ChatHost::deleteThread(QString threadId) { co_await svc_.store().deleteThread(std::move(threadId)); }

bool ChatHost::serving() const { return server_ && !server_->bound().isEmpty(); }
QStringList ChatHost::boundAddrs() const { return server_ ? server_->bound() : QStringList(); }

// ---- caller classes ---------------------------------------------------------------------------

bool ChatHost::isOwnAccountVid(uint64_t vid) const {
  // This device's own id can be 0 while it has none, and without this check a caller with id 0
  // would match it.
  if (vid == 0) return false;
  if (static_cast<uint64_t>(selfVid()) == vid) return true;
  for (const RemoteDevice& d : env_.account().devices()) {
    // The first entry with this id decides: a device listed because another account shared it is
    // not an own device.
    if (d.virtualId == vid) return !d.sharedFromAccount.has_value();
  }
  return false;
}

namespace {
// A grant names a peer by this device's own address toward it (the peer's my-source address, as
// the coordination server leases it per pair), or by the peer's address.
bool grantNamesPeer(const DeviceShareGrant& g, const CrossMeshPeer& p) {
  // A blank grant address is ruled out first, or it would match a peer whose own address is blank.
  return !g.addr.isEmpty() && (g.addr == p.mySourceIpv4 || g.addr == p.peerIpv4);
}

// Grants carry no virtual id, so the id is first turned into cross-mesh peers and each peer's
// addresses are compared with the grants. The search goes on past a peer without a fitting grant,
// since the same id may be listed again.
bool hasGranteeShare(const std::optional<RemoteDevice>& self, uint64_t vid, const std::function<bool(int64_t)>& cap) {
  if (!self) return false;
  for (const CrossMeshPeer& p : self->crossMeshPeers) {
    if (p.virtualId != vid) continue;
    for (const DeviceShareGrant& g : self->shares) {
      if (grantNamesPeer(g, p) && cap(g.capabilities)) return true;
    }
  }
  return false;
}
}  // namespace

// Either capability is enough here, while isCapAiGrantee accepts the AI one only. A caller who may
// merely reach a room therefore passes this test and fails that one.
bool ChatHost::isReachGrantee(uint64_t vid) const {
  return hasGranteeShare(env_.account().selfDevice(), vid,
                         [](int64_t c) { return (c & grant_caps::aiHost) != 0 || (c & grant_caps::roomReach) != 0; });
}

bool ChatHost::isCapAiGrantee(uint64_t vid) const {
  return hasGranteeShare(env_.account().selfDevice(), vid, [](int64_t c) { return (c & grant_caps::aiHost) != 0; });
}

// Uses the first peer entry with this id and only grants that carry the AI or the room capability.
// Both halves are empty when there is no id, no own device record or no such peer.
std::pair<std::optional<int64_t>, std::optional<QString>> ChatHost::guestIdentityForVid(
    std::optional<uint64_t> vid) const {
  if (!vid) return {};
  const auto self = env_.account().selfDevice();
  if (!self) return {};
  const CrossMeshPeer* peer = nullptr;
  for (const CrossMeshPeer& p : self->crossMeshPeers) {
    if (p.virtualId == *vid) {
      peer = &p;
      break;
    }
  }
  if (!peer) return {};
  std::optional<int64_t> account;
  std::optional<QString> email;
  for (const DeviceShareGrant& g : self->shares) {
    if (!((g.capabilities & grant_caps::aiHost) || (g.capabilities & grant_caps::roomReach)) ||
        !grantNamesPeer(g, *peer))
      continue;
    // The two halves are filled separately: if the first matching grant has account 7 and a blank
    // e-mail, 7 is kept and the e-mail comes from a later matching grant.
    if (!account && g.granteeAccountId != 0) account = g.granteeAccountId;
    if (!email && !g.granteeEmail.trimmed().isEmpty()) email = g.granteeEmail.trimmed();
  }
  return {account, email};
}

std::optional<int64_t> ChatHost::guestAccountForVid(std::optional<uint64_t> vid) const {
  return guestIdentityForVid(vid).first;
}

std::optional<int64_t> ChatHost::accountForGranteeEmail(const QString& email) const {
  const auto self = env_.account().selfDevice();
  if (!self) return std::nullopt;
  for (const DeviceShareGrant& g : self->shares) {
    if ((g.capabilities & grant_caps::aiHost) && g.granteeAccountId != 0 && norm(g.granteeEmail) == norm(email))
      return g.granteeAccountId;
  }
  return std::nullopt;
}

namespace {
// Keeps the accounts without their e-mails, so an account listed under two e-mails counts once.
std::set<int64_t> accountSet(const ChatThread& room) {
  std::set<int64_t> out;
  for (const auto& [e, a] : room.memberAccounts) out.insert(a);
  return out;
}
// A room names its bots in two lists, and being in either one is enough.
bool isBotOf(const ChatThread& room, uint64_t vid) {
  return std::any_of(room.bots.begin(), room.bots.end(),
                     [&](const RoomBot& b) { return static_cast<uint64_t>(b.vid) == vid; }) ||
         std::any_of(room.botVids.begin(), room.botVids.end(),
                     [&](int64_t b) { return static_cast<uint64_t>(b) == vid; });
}
}  // namespace

bool ChatHost::guestRoomMemberConfirmed(uint64_t vid, const ChatThread& room) const {
  const auto [account, email] = guestIdentityForVid(vid);
  return planGuestRoomMemberConfirmed(account, email, accountSet(room), room.members);
}

bool ChatHost::guestRoomMemberGone(uint64_t vid, const ChatThread& room) const {
  // Bots are let off before the membership test, since a bot's device need not belong to a member.
  if (isBotOf(room, vid)) return false;
  return !guestRoomMemberConfirmed(vid, room);
}

// False means only that no removal is known: a missing id, an unknown thread and an ordinary
// thread all give false. Do not read it as permission; guestRoomAccessAllowed answers that and
// refuses in the same cases.
bool ChatHost::guestRoomRemoved(std::optional<uint64_t> vid, const std::optional<QString>& roomId) const {
  if (!vid || !roomId || roomId->isEmpty()) return false;
  const ChatThread* t = find(*roomId);
  if (!t || !t->isRoom) return false;
  const auto [account, email] = guestIdentityForVid(vid);
  return planGuestRoomRemoved(isBotOf(*t, *vid), account, email, accountSet(*t), t->members);
}

bool ChatHost::guestRoomAccessAllowed(std::optional<uint64_t> vid, const QString& roomId) const {
  if (!vid || roomId.isEmpty()) return false;
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) return false;
  // The grant is required of bots too; guestRoomMemberGone excuses them from membership only.
  if (!isReachGrantee(*vid)) return false;
  return !guestRoomMemberGone(*vid, *t);
}

// Tries three sources in turn: the grant's account among the room's member accounts, the grant's
// e-mail among its members, and last the owner of the bot with this id. The first two return the
// address as the room spells it, not as the grant does, so it can be matched with the room's own
// records.
std::optional<QString> ChatHost::guestSenderEmail(uint64_t vid, const QString& roomId) const {
  if (vid == 0 || roomId.isEmpty()) return std::nullopt;
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) return std::nullopt;
  const auto [account, email] = guestIdentityForVid(vid);
  if (account && *account != 0) {
    for (const auto& [e, a] : t->memberAccounts) {
      if (a == *account && !e.trimmed().isEmpty()) return e;
    }
  }
  if (email && !norm(*email).isEmpty()) {
    for (const QString& m : t->members) {
      if (norm(m) == norm(*email)) return m;
    }
  }
  for (const RoomBot& b : t->bots) {
    if (static_cast<uint64_t>(b.vid) == vid && !b.owner.trimmed().isEmpty()) return b.owner.trimmed();
  }
  return std::nullopt;
}

std::optional<uint64_t> ChatHost::ownDeviceVidForIpv4(const QString& ipv4) const {
  if (ipv4.isEmpty()) return std::nullopt;
  for (const RemoteDevice& d : env_.account().devices()) {
    if (d.sharedFromAccount || d.virtualId == 0) continue;
    // A listed device without an address is compared by the one derived from its virtual id, so it
    // is still recognised.
    if (d.ipv4 == ipv4 || (d.ipv4.isEmpty() && overlayAddressFor(d.virtualId) == ipv4)) return d.virtualId;
  }
  return std::nullopt;
}

std::optional<QString> ChatHost::hostKeyFile() {
  const auto d = svc_.store().dir();
  // Without a store directory there is no path, and startServer then writes no key file.
  if (!d) return std::nullopt;
  return joinPath(*d, QStringLiteral("chat_host.key"));
}

QString ChatHost::hostKey() {
  if (hostKey_.isEmpty()) {
    // The generator fills whole 32-bit words, so the size must stay a multiple of four: 32 bytes
    // are 8 words and become 64 hex characters. The key is made once and kept in hostKey_, so a
    // server restart within this run does not change it.
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    hostKey_ = QString::fromLatin1(raw.toHex());
  }
  return hostKey_;
}

// ---- thread JSON and meta ---------------------------------------------------------------------

ordered_json ChatHost::liveJson(const QString& id) const {
  // Stays an empty array when the service has no AI side; callers then leave "live" out
  // altogether.
  ordered_json live = ordered_json::array();
  if (svc_.ai()) {
    for (const AiLiveMark& m : svc_.ai()->aiLiveIn(id)) live.push_back(m.toJson());
  }
  return live;
}

std::optional<ordered_json> ChatHost::threadJson(const QString& id) const {
  const ChatThread* t = find(id);
  if (!t) return std::nullopt;
  ordered_json j = t->toJson(true);
  if (ordered_json live = liveJson(id); !live.empty()) j["live"] = std::move(live);
  return j;
}

// Serialises on the calling thread. threadWire uses it for small threads, and threadWireGzip
// builds on its result.
std::shared_ptr<const QByteArray> ChatHost::threadWireBytes(const QString& id) {
  const ChatThread* t = find(id);
  if (!t) return nullptr;
  WireCopy& copy = wireCopies_[id];
  const ordered_json live = liveJson(id);
  std::string liveText = live.empty() ? std::string() : live.dump();
  // A match says only that the state is the same; the weak pointers may have expired, and then the
  // text is made again. A live gzip copy serves as well, because it keeps its plain form.
  if (copy.holds(*t, liveText)) {
    if (auto bytes = copy.bytes.lock()) return bytes;
    if (auto packed = copy.packed.lock()) return packed->plain;
  }
  ordered_json j = t->toJson(true);
  if (!live.empty()) j["live"] = live;
  auto bytes = std::make_shared<const QByteArray>(QByteArray::fromStdString(j.dump()));
  // The whole entry is replaced, so a gzip form of the earlier state cannot be found under the new
  // key.
  copy = WireCopy{t->seq, t->updatedAt, t->messages.size(), std::move(liveText), bytes, {}};
  keepRecent(bytes);
  return bytes;
}

// Holds strong references, oldest out first: a fifth copy pushes out the first. A gzip copy can
// take two places, one for its plain form and one for the packed pair.
void ChatHost::keepRecent(std::shared_ptr<const void> copy) {
  constexpr size_t kKept = 4;
  if (recentCopies_.size() >= kKept) recentCopies_.erase(recentCopies_.begin());
  recentCopies_.push_back(std::move(copy));
}

std::shared_ptr<const QByteArray> ChatHost::threadWireGzip(const QString& id) {
  if (!find(id)) return nullptr;
  if (auto z = currentCopy(id, true)) return z;
  auto plain = threadWireBytes(id);
  auto packed = std::make_shared<const WireCopy::Packed>(WireCopy::Packed{plain, gzipBytes(*plain)});
  // threadWireBytes has just brought this entry to the present state, so only its packed form is
  // filled in.
  wireCopies_[id].packed = packed;
  keepRecent(packed);
  // The pointer aims at the compressed bytes but shares ownership of the whole pair, so the
  // cache's weak pointer stays good while a reply holds it.
  return {packed, &packed->gz};
}

// Only looks, never makes: null when the thread is gone, its state has moved on, or the wanted
// form is no longer alive.
std::shared_ptr<const QByteArray> ChatHost::currentCopy(const QString& id, bool gzip) {
  const ChatThread* t = find(id);
  auto it = wireCopies_.find(id);
  if (!t || it == wireCopies_.end()) return nullptr;
  const WireCopy& copy = it->second;
  const ordered_json live = liveJson(id);
  // Live marks can change without the thread's seq changing, so their text is compared too.
  if (!copy.holds(*t, live.empty() ? std::string() : live.dump())) return nullptr;
  if (auto packed = copy.packed.lock())
    return gzip ? std::shared_ptr<const QByteArray>(packed, &packed->gz) : packed->plain;
  // A plain copy alone does not answer a gzip request; the caller has to compress it.
  return gzip ? nullptr : copy.bytes.lock();
}

namespace {
// Runs `run` on the items of `list` from `from` on: as many as a few milliseconds allow in this
// pass of the loop, the rest in later ones. Each is a waiting request that answers at once, from
// the one copy they share, so a crowd of them is served in a few short passes and what else waits
// is not held up long. While passes remain, new connections wait (their set-up would otherwise
// come between the answers and make the last of them later).
template <class T, class Run>
void inPasses(QObject* ctx, std::shared_ptr<std::vector<T>> list, size_t from, Run run,
              std::shared_ptr<const void> hold = nullptr) {
  // 4,000,000 ns is 4 ms. The clock is read after an item has run, so a pass handles at least one
  // item and the list gets done even if a single item takes longer.
  constexpr qint64 kPassNs = 4'000'000;
  QElapsedTimer pass;
  pass.start();
  size_t i = from;
  while (i < list->size()) {
    run((*list)[i++]);
    if (pass.nsecsElapsed() >= kPassNs) break;
  }
  if (i >= list->size()) return;
  // Taken only when work is left over, then handed from pass to pass, so new connections wait
  // until the last pass has let go of it.
  if (!hold) hold = ChatHostServer::holdAccepting();
  // The timer is tied to ctx: if that object goes first, the remaining items are not run.
  QTimer::singleShot(0, ctx, [ctx, list, i, run, hold] { inPasses(ctx, list, i, run, hold); });
}

// Waits for a copy being made off the loop; resumed from the loop once it is there.
struct CopyWait {
  // Refers to the list inside the job, so the waiting coroutine must hold its own shared pointer
  // to that job.
  std::vector<std::coroutine_handle<>>& waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { waiting.push_back(h); }
  void await_resume() const noexcept {}
};

// Null until the worker has delivered. A job made without gzip has an empty compressed form, so
// callers ask for gzip only from a job that was started with it.
std::shared_ptr<const QByteArray> formOf(const std::shared_ptr<const ChatHost::WireJob>& job, bool gzip) {
  if (!job->made) return nullptr;
  return gzip ? std::shared_ptr<const QByteArray>(job->made, &job->made->gz) : job->made->plain;
}
}  // namespace

// Answers small threads on the spot and large ones from a living copy if there is one. Otherwise
// it joins the job running for that thread or starts one, and gives null once the thread is gone.
QCoro::Task<std::shared_ptr<const QByteArray>> ChatHost::threadWire(QString id, bool gzip) {
  const ChatThread* t = find(id);
  if (!t) co_return std::shared_ptr<const QByteArray>();
  // With the default limit of 65,536 characters, a thread of 65,535 is serialised right here and
  // one of 65,536 goes on to the worker.
  if (t->textChars() < wireOffLoopChars) co_return gzip ? threadWireGzip(id) : threadWireBytes(id);
  if (auto c = currentCopy(id, gzip)) co_return c;
  // One copy at a time per thread: what comes while one is made waits for it, then looks again.
  for (auto running = wireJobs_.find(id); running != wireJobs_.end(); running = wireJobs_.find(id)) {
    // Held by a pointer of its own, because copyMade takes the job out of the map before it
    // resumes those waiting.
    const std::shared_ptr<WireJob> job = running->second;
    co_await CopyWait{job->waiting};
    // The thread may have changed or been deleted during the wait, so the old pointer must not be
    // used.
    t = find(id);
    if (!t) co_return std::shared_ptr<const QByteArray>();
    if (auto c = currentCopy(id, gzip)) co_return c;
    // Made of a state that has passed already: answered with it all the same (a watch asks again).
    if (job->made && job->key.seq == t->seq && (job->gzip || !gzip)) co_return formOf(job, gzip);
  }
  const ordered_json live = liveJson(id);
  auto job = std::make_shared<WireJob>();
  job->id = id;
  // Records the state the copy is made of, which copyMade later compares with the thread as it is
  // then.
  job->key = WireCopy{t->seq, t->updatedAt, t->messages.size(), live.empty() ? std::string() : live.dump(), {}, {}};
  job->gzip = gzip;
  // Entered before the worker starts, so a request that comes while the copy is being made finds
  // this job instead of starting a second one.
  wireJobs_[id] = job;
  // The record is read here; its text, compression and teardown are the worker's.
  auto record = std::make_shared<ordered_json>(t->toJson(true));
  if (!live.empty()) (*record)["live"] = live;
  // The worker uses only the record and the job's gzip flag, which no longer changes. The result
  // returns through a queued call, so the waiting list, the job map and the caches are touched on
  // the host's own thread alone.
  wirePool_.start([this, job, record] {
    ordered_json j = std::move(*record);
    auto plain = std::make_shared<const QByteArray>(QByteArray::fromStdString(j.dump()));
    auto made = std::make_shared<const WireCopy::Packed>(WireCopy::Packed{plain, job->gzip ? gzipBytes(*plain)
                                                                                           : QByteArray()});
    // The pool is ended before the host goes, and an event left for a host that went goes with it.
    QMetaObject::invokeMethod(
        this, [this, job, made] { copyMade(job, made); }, Qt::QueuedConnection);
  });
  // No wake-up can be missed between the start and this wait: copyMade comes as an event of the
  // loop and cannot run until this coroutine has suspended.
  co_await CopyWait{job->waiting};
  if (!find(id)) co_return std::shared_ptr<const QByteArray>();
  // Gives the copy even if the thread has moved on meanwhile.
  co_return formOf(job, gzip);
}

void ChatHost::copyMade(const std::shared_ptr<WireJob>& job, std::shared_ptr<const WireCopy::Packed> made) {
  job->made = std::move(made);
  // Removed before anyone is resumed, so a request that looks again does not wait for a finished
  // job.
  if (auto it = wireJobs_.find(job->id); it != wireJobs_.end() && it->second == job) wireJobs_.erase(it);
  const ChatThread* now = find(job->id);
  // A copy made at seq 41 is not cached when the thread has reached 42, though those waiting for
  // it still receive it. Live marks are not compared here: their text stays in the key and is
  // checked at each lookup.
  if (now && now->seq == job->key.seq && now->updatedAt == job->key.updatedAt &&
      now->messages.size() == job->key.messages) {
    WireCopy& copy = wireCopies_[job->id];
    // The key's weak pointers are empty, so this also clears those of the state before.
    copy = job->key;
    copy.bytes = job->made->plain;
    if (job->gzip) copy.packed = job->made;
    keepRecent(job->made);
  }
  // Moved out first, so each handle is resumed once and the list outlives this call when inPasses
  // needs further passes.
  auto waiting = std::make_shared<std::vector<std::coroutine_handle<>>>(std::exchange(job->waiting, {}));
  inPasses(this, waiting, 0, [](std::coroutine_handle<> h) { h.resume(); });
}

// Replies already holding the bytes are not affected; only later requests have to make a new copy.
void ChatHost::dropWireCopy(const QString& id) {
  wireCopies_.erase(id);
  threadsAnswers_.clear();
}

void ChatHost::dropWireCopies() {
  wireCopies_.clear();
  recentCopies_.clear();
  threadsAnswers_.clear();
}

// Optional fields are left out when they are empty or zero, and the room block is written for
// rooms only. The read count depends on who asks, so threadMetaJson and threadsMetaJson add it
// themselves.
ordered_json ChatHost::threadMetaOf(const ChatThread& t) const {
  ordered_json j;
  j["id"] = u8(t.id);
  j["title"] = u8(t.title);
  j["updatedAt"] = t.updatedAt;
  j["seq"] = t.seq;
  j["msgs"] = t.visibleCount();
  if (const auto p = t.bodyPreview()) j["lastPreview"] = u8(*p);
  if (t.humanAt > 0) j["humanAt"] = t.humanAt;
  if (t.isRoom) {
    j["room"] = true;
    if (t.folder) j["folder"] = u8(*t.folder);
    if (!t.dirLang.isEmpty()) j["dirLang"] = u8(t.dirLang);
    if (t.parentId) j["parent"] = u8(*t.parentId);
    j["membersN"] = t.members.size();
    j["botsN"] = t.bots.size();
    ordered_json vids = ordered_json::array();
    for (const RoomBot& b : t.bots) vids.push_back(b.vid);
    j["botVids"] = vids;
    if (t.hostVid != 0) j["hostVid"] = t.hostVid;
    if (!t.hostName.isEmpty()) j["hostName"] = u8(t.hostName);
    if (!t.shareName.isEmpty()) j["shareName"] = u8(t.shareName);
    if (!t.owner.isEmpty()) j["owner"] = u8(t.owner);
  }
  const QString lastRole = t.bodyLastRole();
  if (!lastRole.isEmpty()) j["lastRole"] = u8(lastRole);
  if (t.aiUnseen) j["aiDone"] = true;
  return j;
}

std::optional<ordered_json> ChatHost::threadMetaJson(const QString& id, const std::optional<QString>& email) const {
  const ChatThread* t = find(id);
  // Ordinary threads give nothing here, the same as an unknown id.
  if (!t || !t->isRoom) return std::nullopt;
  ordered_json j = threadMetaOf(*t);
  j["read"] = svc_.store().readCountOf(*t, email);
  return j;
}

ordered_json ChatHost::threadsMetaJson(const std::optional<QString>& email) const {
  ordered_json list = ordered_json::array();
  for (const ChatThread* t : threads()) {
    ordered_json j = threadMetaOf(*t);
    j["read"] = svc_.store().readCountOf(*t, email);
    if (isGuestRoom(t->id)) j["guest"] = true;
    list.push_back(std::move(j));
  }
  ordered_json r;
  r["threads"] = std::move(list);
  r["engine"] = u8(engineLabel(settings().aiEngine));
  r["engineId"] = u8(settings().aiEngine);
  return r;
}

// Puts six numbers per thread one after another, so three threads give 18. The read count is among
// them because it differs by e-mail. Thread ids, titles and folders are not, so changes to those
// depend on the cache being cleared.
std::vector<int64_t> ChatHost::threadsAnswerKey(const std::optional<QString>& email) const {
  std::vector<int64_t> key;
  const auto list = threads();
  key.reserve(list.size() * 6);
  for (const ChatThread* t : list) {
    key.insert(key.end(), {t->seq, t->updatedAt, t->visibleCount(), t->humanAt, svc_.store().readCountOf(*t, email),
                           t->aiUnseen ? 1 : 0});
  }
  return key;
}

std::shared_ptr<const QByteArray> ChatHost::threadsMetaBytes(const std::optional<QString>& email) {
  std::vector<int64_t> key = threadsAnswerKey(email);
  if (auto it = threadsAnswers_.find(email); it != threadsAnswers_.end() && it->second.key == key)
    return it->second.bytes;
  // The e-mail comes from the caller: a few answers are kept, not one per name tried.
  constexpr size_t kKept = 8;
  // Once eight answers are stored, making another empties the map first, so it never holds more
  // than eight.
  if (threadsAnswers_.size() >= kKept) threadsAnswers_.clear();
  auto bytes = std::make_shared<const QByteArray>(QByteArray::fromStdString(threadsMetaJson(email).dump()));
  threadsAnswers_[email] = ThreadsAnswer{std::move(key), bytes};
  return bytes;
}

// ---- the long poll ----------------------------------------------------------------------------

WatchSignal::WatchSignal(QObject* owner) : owner_(owner) {
  limit_.setSingleShot(true);
  // Resumed from a pass of its own, not from the timer's signal: the request may let this go.
  // A host that went first takes its held requests with it.
  connect(&limit_, &QTimer::timeout, this, [this] {
    // The handle is taken out before the resume is scheduled, so a wake() that comes in between
    // finds none and the request is not resumed twice.
    auto h = std::exchange(waiting_, {});
    // Takes the handle by value and is tied to the owner, so it needs nothing of this signal when
    // it runs.
    if (h && owner_) QTimer::singleShot(0, owner_.data(), [h] { h.resume(); });
  });
}

void WatchSignal::wake() {
  emit fired();
  // Stopped before the resume, since the resumed request may drop its reference to this signal;
  // nothing of the object is used after that.
  limit_.stop();
  if (auto h = std::exchange(waiting_, {})) h.resume();
}

QCoro::Task<bool> ChatHost::watchThread(QString id, int64_t since) {
  co_await ensureLoaded();
  const ChatThread* t = find(id);
  if (!t) co_return false;
  // With the thread at seq 5, a caller that knows 4 is answered at once and one that knows 5 is
  // held.
  if (since < t->seq) co_return true;
  auto sig = std::make_shared<WatchSignal>(this);
  watchers_[id].push_back(sig);
  co_await sig->wait(std::chrono::milliseconds(env_.settings.watchHoldMs));
  // Searched anew after the wait: notifyWatchers may have taken the whole list out, and a newer
  // request may have begun another under the same id.
  auto it = watchers_.find(id);
  if (it != watchers_.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), sig), list.end());
    if (list.empty()) watchers_.erase(it);
  }
  // True after a timeout as well as after a wake-up, so it means that the thread still exists, not
  // that it changed.
  co_return find(id) != nullptr;
}

void ChatHost::notifyWatchers(const QString& id) {
  // Done before looking for watchers, because the /threads answers are out of date even when
  // nobody is watching this thread.
  threadsAnswers_.clear();
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return;
  // Taken out first: a woken request removes itself from a list that is gone by then.
  auto list = std::make_shared<std::vector<std::shared_ptr<WatchSignal>>>(std::move(it->second));
  watchers_.erase(it);
  // From the loop, not inside the change that called this.
  QTimer::singleShot(0, this, [this, list] { inPasses(this, list, 0, [](const auto& sig) { sig->wake(); }); });
}

// Requests that notifyWatchers has taken out no longer count, even if their wake-up is still to
// come.
size_t ChatHost::watcherCount(const QString& id) const {
  auto it = watchers_.find(id);
  return it == watchers_.end() ? 0 : it->second.size();
}

// ---- route operations ---------------------------------------------------------------------------

QCoro::Task<QString> ChatHost::createThreadReturningId(QString deviceName, int64_t callerVid, QString dirLang,
                                                       std::optional<QString> parentId, bool room,
                                                       std::optional<QString> title) {
  co_await ensureLoaded();
  const QString email = selfEmail().value_or(QString());
  const QString id = newId();
  // A language other than these two is replaced by the app's: "fr" becomes "ko" in a Korean app
  // and "en" otherwise.
  if (dirLang != QLatin1String("en") && dirLang != QLatin1String("ko")) {
    dirLang = i18n::currentLang() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en");
  }
  std::optional<QString> parentKey;
  std::optional<QString> parentFolder;
  // A parent that is missing, too deep or not a room is dropped without an error, and the new room
  // has none. Its id and folder are copied, since the pointer may not outlast the folder step.
  if (room && parentId) {
    const ChatThread* parent = roomParentWithinDepth(find(*parentId));
    if (parent && parent->isRoom) {
      parentKey = parent->id;
      parentFolder = parent->folder;
    }
  }
  // A title the store counts as unnamed is treated as none: the room gets the default title and is
  // not marked onboarded.
  const bool named = room && title && !isUnnamedRoomTitle(*title);
  const std::optional<QString> name = named ? std::optional<QString>(title->trimmed()) : std::nullopt;
  std::optional<QString> folder;
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  if (room && parentFolder && !parentFolder->isEmpty()) {
    folder = co_await svc_.folders().createRoomDirIn(*parentFolder, id, name, dirLang);
  } else if (room) {
    // Also taken when the parent has no folder yet; the room still keeps its parent.
    folder = co_await svc_.folders().createRoomDirUnderRoot(id, name, dirLang);
  }
  // A title passed for an ordinary thread is not used.
  const QString threadTitle = !room ? kUntitledThreadTitle : name.value_or(QStringLiteral("새 프로젝트"));
  auto t = std::make_unique<ChatThread>(id, threadTitle, nowSecs(), std::vector<ChatMessage>{});
  if (room) {
    t->isRoom = true;
    if (!email.isEmpty()) t->members << email;
    // Outside guest mode the room starts with this device as its bot. In guest mode it starts with
    // the caller's device instead, and with no bot if the caller's id or this account's e-mail is
    // unknown.
    if (!guestMode()) {
      t->bots.push_back(RoomBot{selfVid(), email, selfDeviceName(), QStringLiteral("mine")});
    } else if (callerVid != 0 && !email.isEmpty()) {
      t->bots.push_back(RoomBot{callerVid, email, deviceName, QStringLiteral("borrow")});
    }
    t->onboarded = named;
    t->folder = folder;
    // A failed folder step does not stop the room from being made; it is only marked as still
    // lacking its folder.
    t->folderPending = !folder;
    t->parentId = parentKey;
    // The parent is looked up again: the folder step may have let other work run.
    if (t->parentId && !find(*t->parentId)) t->parentId.reset();
    t->messages.push_back(svc_.store().roomGuideSeed(named));
    t->hostVid = selfVid();
    t->dirLang = dirLang;
    if (guestMode()) {
      t->owner = email;
    } else {
      t->hostName = selfDeviceName();
    }
  }
  // Has to come before addThread, which takes the thread over.
  svc_.store().startReadState(*t);
  svc_.store().addThread(std::move(t), ThreadWrite{});
  co_return id;
}

QCoro::Task<bool> ChatHost::storeIncomingMessage(QString id, QString text, QStringList attachments,
                                                 std::optional<QString> clientMsgId, int64_t originVid,
                                                 std::optional<QString> sender, bool mayCreate,
                                                 std::optional<bool> vetAsOwn) {
  co_await ensureLoaded();
  // A guest room's turns belong to the room's host and go there by relay, so the message is
  // refused before anything is stored.
  if (isGuestRoom(id)) {
    log(QStringLiteral("runTurnInThread: 게스트 방 %1 로컬 턴 거부 — 방 호스트로 릴레이해야 한다").arg(id));
    co_return false;
  }
  const ChatThread* t = find(id);
  if (!t) {
    // An unknown thread is created only when the caller may do so and the id has the form of a
    // newly made one; otherwise nothing is stored.
    if (!mayCreate || !isNewIdForm(id)) co_return false;
    auto fresh = std::make_unique<ChatThread>(id, kUntitledThreadTitle, nowSecs(), std::vector<ChatMessage>{});
    t = &svc_.store().addThread(std::move(fresh), kInMemory);
  }
  // In a mirrored room the authoritative copy is on the device named by hostVid, and a message
  // stored here would make the two differ.
  if (isMirrorOfRoom(*t)) {
    log(QStringLiteral("runTurnInThread: 방 %1의 정본은 vid %2 — 이 기기(%3)는 미러다. 로컬 실행 거부")
            .arg(id)
            .arg(t->hostVid)
            .arg(selfVid()));
    co_return false;
  }
  if (clientMsgId && !clientMsgId->isEmpty()) {
    for (const ChatMessage& m : t->messages) {
      // Reported as taken, so a sender that repeats a request after a lost reply gets success
      // without a second message.
      if (m.clientMsgId == clientMsgId) co_return true;
    }
  }
  // Comes after the duplicate check, so a repeated message does not have its attachments vetted
  // again.
  if (vetAsOwn) attachments = svc_.attachments()._vetIncomingAttachments(id, attachments, *vetAsOwn);
  const WireText wire = decodeWire(text);
  if (wire.wantsAi && svc_.ai()) {
    // Gets the undecoded text, unlike the plain path below, which stores the decoded parts. True
    // is returned once this call ends, whatever the AI answered.
    co_await svc_.ai()->runTurnInThread(id, text, attachments, clientMsgId, originVid, sender);
    co_return true;
  }
  ChatMessage m(ChatRole::user, wire.text, nowSecs());
  m.quotes = wire.quotes;
  // Kept on the message even when there is no AI side to run the turn.
  m.wantsAi = wire.wantsAi;
  m.attachments = attachments;
  m.clientMsgId = clientMsgId;
  // Only rooms have several people writing, so an ordinary thread keeps no sender.
  if (t->isRoom) m.sender = sender;
  m.originVid = originVid;
  // Written by the store's writer thread; the message counts as taken once it is on disk.
  svc_.store().postByPerson(id, std::move(m), nowSecs(), ThreadWrite{.bump = true, .offLoop = true});

  co_await svc_.store().threadOnDisk(id);
  co_return true;
}

// Passes the call on to the chat client unchanged and returns its answer.
QCoro::Task<json> ChatHost::relayGuestRoomCall(QString roomId, QString method, QString pathWithQuery,
                                               std::optional<json> body, std::optional<int> timeoutSecs) {
  co_return co_await svc_.client().threadCall(roomId, method, pathWithQuery, std::move(body), timeoutSecs);
}

QCoro::Task<std::optional<ordered_json>> ChatHost::offlineThreadJson(QString roomId, int64_t since) {
  co_await ensureLoaded();
  const ChatThread* t = find(roomId);
  if (!t || t->messages.empty()) co_return std::nullopt;
  // With the thread at seq 5, a caller that knows 5 gets nothing, and one that knows 4 gets the
  // whole thread, not just what is new.
  if (since >= t->seq) co_return std::nullopt;
  co_return t->toJson(true);
}

// ---- the server -------------------------------------------------------------------------------

QStringList ChatHost::bindAddrs(const QString& overlayIpv4) const {
  QStringList out;
  // Left out while this device uses another one's AI, whether that host is set by id or by
  // address. The addresses below are added all the same.
  if (!overlayIpv4.isEmpty() && !settings().remoteHostVid && !settings().remoteHost) out << overlayIpv4;
  const auto vid = env_.account().virtualId();
  if (vid) out << ulaForVid(static_cast<uint64_t>(*vid));
  out << env_.account().aiHostAddrs();
  // Loopback is never the only address: with nothing else to bind the list stays empty, and
  // ensureServerForOverlay then stops the server.
  if (!out.isEmpty()) out << QStringLiteral("127.0.0.1");
  return out;
}

QCoro::Task<void> ChatHost::startServer(QStringList addrs) {
  // The running server is ended first, because the new one listens on the same configured port.
  co_await stopServer();
  try {
    // The key file first: a local caller reads it to be let in.
    if (const auto f = hostKeyFile()) {
      QSaveFile out(*f);
      if (out.open(QIODevice::WriteOnly)) {
        // Set before the key is written. The commit then puts the finished file in place in one
        // step, so a local reader does not meet half a key.
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        out.write(hostKey().toLatin1());
        out.commit();
      }
    }
    server_ = ChatHostServer::start(addrs, *this, env_.settings.serverPort);
  } catch (const std::exception&) {
    // A failed start leaves no server, and the signal below goes out either way so that serving
    // and boundAddrs are read again.
    server_.reset();
  }
  emit servingChanged();
}

QCoro::Task<void> ChatHost::stopServer() {
  if (server_) {
    co_await server_->stop();
    server_.reset();
    emit servingChanged();
  }
  // Runs even when there was no server. A restart passes through here too, so
  // ensureServerForOverlay sets the state again afterwards.
  env_.system().hostKeepAwake(false);
}

QCoro::Task<void> ChatHost::ensureServerForOverlay(QString overlayIpv4) {
  if (guestMode()) co_return;
  // Overlapping calls queue: the last wish is carried out once the running one ends.
  serverWanted_ = overlayIpv4;
  if (serverBusy_) co_return;
  serverBusy_ = true;
  while (serverWanted_) {
    const QString ip = *serverWanted_;
    // Cleared before the work, so a wish that arrives during a co_await is seen by the loop. If B
    // and then C arrive while A is being carried out, C replaces B and only C follows.
    serverWanted_.reset();
    const QStringList addrs = bindAddrs(ip);
    if (!addrs.isEmpty()) {
      // A server already on these addresses is left running, so its open requests are not cut off.
      if (!server_ || !server_->sameAddrs(addrs)) co_await startServer(addrs);
    } else {
      co_await stopServer();
    }
    // Goes by what is really bound, not by the addresses asked for, since the start may have
    // failed.
    env_.system().hostKeepAwake(server_ && !server_->bound().isEmpty());
  }
  serverBusy_ = false;
}

}  // namespace torvane::app::chat
