// The client side of the chat service: calls to a chat host, the thread-list sync, the watch of
// the open thread, the outbox of messages the host has not taken yet, read reports, and send.
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include "app/chat/attachments/await_cancellable.h"
#include "app/chat/store/chat_files.h"
#include "app/chat/store/thread_listing.h"
#include "app/chat/host/chat_host_client.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/host/peer_json.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/mentions.h"
#include "app/core/json_read.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* kNoHostAddress = "AI 호스트 기기의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).";

// Host and port out of an authority text ("[v6]:port", "v4:port").
std::pair<QString, quint16> splitAuthority(const QString& auth) {
  if (auth.startsWith(QLatin1Char('['))) {
    const int close = auth.indexOf(QLatin1Char(']'));
    return {auth.mid(1, close - 1), static_cast<quint16>(auth.mid(close + 2).toUInt())};
  }
  const int colon = auth.lastIndexOf(QLatin1Char(':'));
  return {auth.left(colon), static_cast<quint16>(auth.mid(colon + 1).toUInt())};
}

}  // namespace

ChatHostClient::ChatHostClient(ChatService& owner) : svc_(owner), env_(owner.env()) {
  readReportTimer_.setSingleShot(true);
  readReportTimer_.setInterval(1000);
  connect(&readReportTimer_, &QTimer::timeout, this,
          [this] { svc_.detach(flushReadReports(), QStringLiteral("read report timer")); });
}

ChatHostClient::~ChatHostClient() {
  watchGen_++;
  mirrorTimer_.reset();
}

void ChatHostClient::reset() {
  outbox_.clear();
  readReports_.clear();
  readReportIds_.clear();
  readReportTimer_.stop();
  openedSinceReport_.clear();
  watchGen_++;
  setHostReachable(std::nullopt);
  emit outboxChanged();
}

void ChatHostClient::noteOpened(const QString& threadId) { openedSinceReport_.insert(threadId); }

void ChatHostClient::setHostEngine(std::optional<QString> label, std::optional<QString> id) {
  const QString before = hostEngine_;
  if (label) hostEngine_ = *label;
  if (id) hostEngineId_ = *id;
  if (hostEngine_ != before) emit hostEngineChanged();
}

void ChatHostClient::notify() { svc_.store().announceList(); }
void ChatHostClient::log(const QString& line) const { svc_.log(line); }
std::optional<QString> ChatHostClient::selfEmail() const { return svc_.selfEmail(); }
int64_t ChatHostClient::selfVid() const { return svc_.selfVid(); }
bool ChatHostClient::isClient() const { return svc_.store().isClient(); }
const ChatSettings& ChatHostClient::settings() const { return svc_.store().settings(); }
const ChatThread* ChatHostClient::find(const QString& id) const { return svc_.store().find(id); }
const ChatThread* ChatHostClient::current() const { return svc_.store().current(); }
std::optional<QString> ChatHostClient::currentId() const { return svc_.store().currentId(); }
bool ChatHostClient::isGuestRoom(const QString& id) const { return svc_.store().isGuestRoom(id); }
bool ChatHostClient::isMirrorOfRoom(const ChatThread& t) const { return svc_.store().isMirrorOfRoom(t); }
int64_t ChatHostClient::roomHostVidOf(const ChatThread& t) const { return svc_.store().roomHostVidOf(t); }
std::optional<QString> ChatHostClient::hostKeyFile() { return svc_.host().hostKeyFile(); }
ChatStore& ChatHostClient::store() { return svc_.store(); }

// ---- outbox entries -----------------------------------------------------------------------------

ordered_json OutboxEntry::toJson() const {
  ordered_json j;
  j["threadId"] = u8(threadId);
  j["cid"] = u8(cid);
  j["text"] = u8(text);
  j["ts"] = ts;
  if (!atts.isEmpty()) {
    ordered_json a = ordered_json::array();
    for (const QString& s : atts) a.push_back(u8(s));
    j["atts"] = a;
  }
  if (sender) j["sender"] = u8(*sender);
  if (failed) {
    j["failed"] = true;
    j["error"] = u8(error);
  }
  return j;
}

OutboxEntry OutboxEntry::fromJson(const json& j) {
  if (!j.is_object()) throw RecordError("outbox entry");
  OutboxEntry e;
  e.threadId = jr::textIf(j, "threadId").value_or(QString());
  e.cid = jr::textIf(j, "cid").value_or(QString());
  e.text = jr::textIf(j, "text").value_or(QString());
  e.ts = jr::numberIf(j, "ts").value_or(0);
  if (auto it = j.find("atts"); it != j.end() && it->is_array()) {
    for (const json& a : *it) {
      if (a.is_string()) e.atts << qs(a.get<std::string>());
    }
  }
  e.sender = jr::textIf(j, "sender");
  e.failed = jr::boolIf(j, "failed").value_or(false);
  e.error = jr::textIf(j, "error").value_or(QString());
  return e;
}

void ChatHostClient::saveOutbox() {
  const auto d = svc_.store().dir();
  if (!d) return;
  ordered_json arr = ordered_json::array();
  for (const OutboxEntry& e : outbox_) arr.push_back(e.toJson());
  writeFileQuietly(joinPath(*d, QStringLiteral("chat_outbox.json")), QByteArray::fromStdString(arr.dump()));
  emit outboxChanged();
}

void ChatHostClient::loadOutbox() {
  outbox_.clear();
  // Whatever is read (or not), listeners see the new list.
  struct Announce {
    ChatHostClient& client;
    ~Announce() { emit client.outboxChanged(); }
  } announce{*this};
  const auto d = svc_.store().dir();
  if (!d) return;
  QFile f(joinPath(*d, QStringLiteral("chat_outbox.json")));
  if (!f.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = f.readAll();
  try {
    const json arr = json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!arr.is_array()) return;
    for (const json& j : arr) {
      try {
        OutboxEntry e = OutboxEntry::fromJson(j);
        if (!e.threadId.isEmpty() && !e.cid.isEmpty()) outbox_.push_back(std::move(e));
      } catch (const std::exception& ex) {
        log(QStringLiteral("outbox: an unreadable entry of chat_outbox.json is skipped: ") +
            QString::fromUtf8(ex.what()));
      }
    }
  } catch (const std::exception& ex) {
    log(QStringLiteral("outbox: chat_outbox.json is unreadable: ") + QString::fromUtf8(ex.what()));
  }
}

void ChatHostClient::retryFailedOutbox() {
  bool any = false;
  for (OutboxEntry& e : outbox_) {
    if (!e.failed) continue;
    e.failed = false;
    e.error.clear();
    any = true;
  }
  if (!any) return;
  saveOutbox();
  svc_.detach(flushOutbox(), QStringLiteral("retryFailedOutbox"));
}

// ---- addresses and the one call -----------------------------------------------------------------

void ChatHostClient::setHostReachable(std::optional<bool> v) {
  if (hostReachable_ == v) return;
  hostReachable_ = v;
  emit hostReachableChanged();
}

std::optional<QString> ChatHostClient::resolveHostAddress() const {
  if (settings().remoteHostVid) return ulaForVid(static_cast<uint64_t>(*settings().remoteHostVid));
  return settings().remoteHost;
}

std::optional<QString> ChatHostClient::roomDialAddress(const QString& threadId) const {
  // A guest room is dialled where it was joined, whatever its host says later.
  if (const GuestRoomBinding* b = svc_.rooms().bindingFor(threadId); b && b->hostVid != 0)
    return ulaForVid(static_cast<uint64_t>(b->hostVid));
  const ChatThread* t = find(threadId);
  if (t && t->isRoom) {
    const int64_t host = roomHostVidOf(*t);
    if (host != 0 && host != selfVid()) return ulaForVid(static_cast<uint64_t>(host));
  }
  if (t && t->guestHostVid && *t->guestHostVid != 0) return ulaForVid(static_cast<uint64_t>(*t->guestHostVid));
  return std::nullopt;
}

QString ChatHostClient::authority(const QString& host, quint16 port) {
  const int colons = host.count(QLatin1Char(':'));
  if (colons >= 2) return QStringLiteral("[%1]:%2").arg(host).arg(port);
  if (colons == 1) return host;
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

HttpCall ChatHostClient::hostCall(const QString& addr, QString method, QString target) {
  const auto [host, port] = splitAuthority(authority(addr, env_.settings.serverPort));
  HttpCall call;
  call.method = std::move(method);
  call.host = host;
  call.port = port;
  call.target = std::move(target);
  if (QHostAddress(host).isLoopback()) {
    if (const auto f = hostKeyFile()) {
      QFile kf(*f);
      if (kf.open(QIODevice::ReadOnly)) call.headers[kChatKeyHeader] = kf.readAll().trimmed().toStdString();
    }
  } else {
    call.source = env_.settings.callSource;
  }
  return call;
}

QCoro::Task<json> ChatHostClient::remoteCall(QString method, QString path, std::optional<json> body,
                                             std::optional<int> timeoutSecs, std::optional<QString> dial) {
  const bool toAiHost = !dial.has_value();
  const std::optional<QString> addr = dial ? dial : resolveHostAddress();
  if (!addr || addr->isEmpty()) throw std::runtime_error(kNoHostAddress);
  const QString auth = authority(*addr, env_.settings.serverPort);
  const auto [host, port] = splitAuthority(auth);
  HttpCall call;
  call.method = method;
  call.host = host;
  call.port = port;
  call.target = path;
  if (body) call.jsonBody = QByteArray::fromStdString(body->dump());
  // The whole reply, to its last byte, within the time limit.
  call.replyTimeoutMs = timeoutSecs.value_or(360) * 1000;
  call.bodyLimit = kMaxPeerJsonBytes;
  // This device's own overlay address (a self-bound guest room) is as local as loopback.
  const bool local = QHostAddress(host).isLoopback() ||
                     (selfVid() != 0 &&
                      QHostAddress(host) == QHostAddress(ulaForVid(static_cast<uint64_t>(selfVid()))));
  if (!QHostAddress(host).isLoopback()) call.source = env_.settings.callSource;
  if (local) {
    // A local host lets in only who holds the run's key.
    if (const auto f = hostKeyFile()) {
      QFile kf(*f);
      if (kf.open(QIODevice::ReadOnly)) call.headers[kChatKeyHeader] = kf.readAll().trimmed().toStdString();
    }
  }
  QPointer<ChatHostClient> self(this);
  call.onHead = [self, toAiHost, method, path](int status) {
    if (!self) return;
    if (toAiHost) self->setHostReachable(true);
    self->log(QStringLiteral("remoteCall %1 %2 -> %3").arg(method, path).arg(status));
  };
  HttpCallResult r;
  std::optional<QString> failure;
  try {
    r = co_await httpCall(std::move(call));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) throw HostCallError("chat closed");
  if (failure) {
    if (toAiHost) setHostReachable(false);
    log(QStringLiteral("remoteCall %1 http://%2%3 FAILED: %4").arg(method, auth, path, *failure));
    throw HostCallError(failure->toStdString());
  }
  if (r.status != 200) throw RemoteHttpException(r.status, QString::fromUtf8(r.body).trimmed());
  // Bounded before it is walked, and parsed off the loop when large.
  json j = co_await parsePeerObjectOffLoop(std::move(r.body));
  co_return j;
}

QCoro::Task<json> ChatHostClient::threadCall(QString threadId, QString method, QString path, std::optional<json> body,
                                             std::optional<int> timeoutSecs) {
  co_return co_await remoteCall(method, path, std::move(body), timeoutSecs, roomDialAddress(threadId));
}

QString ChatHostClient::threadsPath() const {
  const QString e = selfEmail().value_or(QString());
  if (e.isEmpty()) return QStringLiteral("/threads");
  return QStringLiteral("/threads?email=") + QString::fromLatin1(QUrl::toPercentEncoding(e));
}

// ---- the thread list ----------------------------------------------------------------------------

namespace {


// Applies one list reply; true when something a listener shows changed.
bool mergeList(ChatStore& store, const std::optional<QString>& currentId, const json& reply, bool poll) {
  bool changed = false;
  std::set<QString> seen;
  auto it = reply.find("threads");
  const json empty = json::array();
  const json& list = (it != reply.end() && it->is_array()) ? *it : empty;
  for (const json& e : list) {
    const auto id = jr::textIf(e, "id");
    // Ids go into request targets and file names: only those of the stored form are taken.
    if (!id || !isStoredIdForm(*id)) continue;
    seen.insert(*id);
    if (!store.find(*id)) {
      store.addThread(listedThread(*id, e, poll), kInMemory);
      changed = true;
      continue;
    }
    // A mirror's copy: nothing is saved; listeners hear of what they show.
    changed = store.takeListed(*id, e, currentId, poll) || changed;
  }
  if (store.forgetThreads([&](const ChatThread& t) { return !t.guestHostVid && !seen.count(t.id); }) > 0)
    changed = true;
  return changed;
}

}  // namespace

QCoro::Task<void> ChatHostClient::pollOnce() {
  if (!isClient() || polling_) co_return;
  polling_ = true;
  QPointer<ChatHostClient> self(this);
  std::optional<json> reply;
  try {
    reply = co_await remoteCall(QStringLiteral("GET"), threadsPath(), std::nullopt, kListPollSecs);
    if (self) failures_.succeeded(QStringLiteral("poll /threads"));
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("poll /threads"), std::current_exception());
  }
  if (!self) co_return;
  polling_ = false;
  if (!reply) co_return;
  setHostEngine(jr::textIf(*reply, "engine"), jr::textIf(*reply, "engineId"));
  mergeList(svc_.store(), currentId(), *reply, true);
  svc_.detach(flushOutbox(), QStringLiteral("pollOnce"));
}

QCoro::Task<void> ChatHostClient::fetchRemoteList() {
  QPointer<ChatHostClient> self(this);
  std::optional<json> reply;
  try {
    reply = co_await remoteCall(QStringLiteral("GET"), threadsPath(), std::nullopt, 10);
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("list /threads"), std::current_exception());
  }
  if (!self || !reply) co_return;
  setHostEngine(jr::textIf(*reply, "engine"), jr::textIf(*reply, "engineId"));
  mergeList(svc_.store(), currentId(), *reply, false);
}

void ChatHostClient::startMirror() {
  if (!mirrorTimer_) {
    mirrorTimer_ = std::make_unique<QTimer>();
    mirrorTimer_->setInterval(env_.settings.mirrorPollMs);
    connect(mirrorTimer_.get(), &QTimer::timeout, this,
            [this] { svc_.detach(pollOnce(), QStringLiteral("mirror poll")); });
    mirrorTimer_->start();
    emit mirrorChanged();
  }
  startWatch();
}

void ChatHostClient::stopMirror() {
  const bool was = mirrorTimer_ != nullptr;
  mirrorTimer_.reset();
  watchGen_++;
  if (was) emit mirrorChanged();
}

// ---- the open thread ----------------------------------------------------------------------------

QCoro::Task<void> ChatHostClient::fetchRemoteThread(QString id) {
  QPointer<ChatHostClient> self(this);
  std::optional<json> reply;
  try {
    reply = co_await threadCall(id, QStringLiteral("GET"), QStringLiteral("/thread?id=") + id, std::nullopt,
                                kThreadFetchSecs);
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("fetch /thread"), std::current_exception());
  }
  if (!self) co_return;
  if (reply && co_await applyRemoteThreadOffLoop(std::move(*reply), id)) co_return;
  if (!self) co_return;
  // The host is away: the last copy it sent fills the view.
  if (!reply && svc_.replicas()._seedFromReplica(id)) co_return;
  notify();
}

void ChatHostClient::startWatch() {
  const int64_t gen = ++watchGen_;
  const auto id = currentId();
  if (!id) return;
  if (!isClient() && !isGuestRoom(*id)) return;
  svc_.detach(watchLoop(*id, gen), QStringLiteral("startWatch"));
}

QCoro::Task<void> ChatHostClient::watchLoop(QString id, int64_t gen) {
  QPointer<ChatHostClient> self(this);
  while (self && (isClient() || isGuestRoom(id)) && gen == watchGen_ && currentId() == id) {
    const ChatThread* t = find(id);
    const int64_t since = t ? t->seq : 0;
    std::optional<json> reply;
    try {
      reply = co_await remoteCall(QStringLiteral("GET"), QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(since),
                                  std::nullopt, 35, roomDialAddress(id));
      if (self) failures_.succeeded(QStringLiteral("watch"));
    } catch (const std::exception&) {
      if (self) failures_.failed(QStringLiteral("watch"), std::current_exception());
    }
    if (!self) co_return;
    if (!reply) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(env_.settings.watchRetryMs));
      continue;
    }
    if (gen != watchGen_ || currentId() != id) break;
    co_await applyRemoteThreadOffLoop(std::move(*reply), id);
    if (!self) co_return;
  }
}

bool ChatHostClient::snapshotWithinBounds(const json& snapshot) {
  const auto m = snapshot.find("messages");
  if (m == snapshot.end() || !m->is_array() || m->size() <= kMaxSnapshotMessages) return true;
  log(QStringLiteral("chat: host sent a thread of %1 messages (at most %2) — ignored")
          .arg(m->size())
          .arg(kMaxSnapshotMessages));
  return false;
}

bool ChatHostClient::applyRemoteThread(json snapshot, const std::optional<QString>& expectedId) {
  if (!snapshotWithinBounds(snapshot)) return false;
  ChatThread fresh;
  try {
    fresh = ChatThread::fromJson(snapshot);
  } catch (const std::exception& e) {
    log(QStringLiteral("chat: unreadable thread from the host: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
  return applyReadThread(std::move(snapshot), std::move(fresh), expectedId);
}

QCoro::Task<bool> ChatHostClient::applyRemoteThreadOffLoop(json snapshot, std::optional<QString> expectedId) {
  // Threads this long take the loop longer than a frame to read.
  constexpr size_t kOffLoopMessages = 1000;
  const auto m = snapshot.find("messages");
  if (m == snapshot.end() || !m->is_array() || m->size() < kOffLoopMessages || !snapshotWithinBounds(snapshot))
    co_return applyRemoteThread(std::move(snapshot), expectedId);
  QPointer<ChatHostClient> self(this);
  const json* read = &snapshot;  // the frame keeps it while the pool reads it
  std::function<ChatThread()> work = [read] { return ChatThread::fromJson(*read); };
  std::optional<ChatThread> fresh;
  std::optional<QString> failure;
  try {
    fresh.emplace(co_await offLoop<ChatThread>(std::move(work)));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return false;
  if (failure) {
    log(QStringLiteral("chat: unreadable thread from the host: %1").arg(*failure));
    co_return false;
  }
  co_return applyReadThread(std::move(snapshot), std::move(*fresh), expectedId);
}

bool ChatHostClient::applyReadThread(json snapshot, ChatThread fresh, const std::optional<QString>& expectedId) {
  if (expectedId && fresh.id != *expectedId) {
    log(QStringLiteral("chat: host answered thread %1 for %2 — ignored").arg(fresh.id.left(64), *expectedId));
    return false;
  }
  const QString id = fresh.id;
  if (svc_.ai()) svc_.ai()->applyLiveFromSnapshot(id, snapshot);
  for (const OutboxEntry& e : outbox_) {
    if (e.threadId != id) continue;
    const bool known = std::any_of(fresh.messages.begin(), fresh.messages.end(),
                                   [&](const ChatMessage& m) { return m.clientMsgId == e.cid; });
    if (known) continue;
    const WireText w = decodeWire(e.text);
    ChatMessage m(ChatRole::user, w.text, e.ts);
    m.quotes = w.quotes;
    m.clientMsgId = e.cid;
    m.pending = true;
    fresh.messages.push_back(std::move(m));
  }
  if (const GuestRoomBinding* b = svc_.rooms().bindingFor(id); b && b->hostVid != 0) {
    // The host of a guest room stays the device it was joined on.
    if (fresh.hostVid != 0 && fresh.hostVid != b->hostVid)
      log(QStringLiteral("chat: guest room %1 — host named device %2 as its host; kept %3")
              .arg(id)
              .arg(fresh.hostVid)
              .arg(b->hostVid));
    fresh.hostVid = b->hostVid;
  }
  if (const ChatThread* old = find(id)) {
    fresh.seenCount = old->seenCount;
    fresh.readMark = old->readMark;
    fresh.guestHostVid = old->guestHostVid;
    fresh.guestHostName = old->guestHostName;
  }
  if (svc_.replicas().takeForkedRoom(id)) {
    fresh.messages.emplace_back(
        ChatRole::system,
        QStringLiteral(
            "ℹ️ 이 기기에 이 방의 로컬 사본이 따로 남아 있어 격리했습니다(지우지 않았습니다). 화면은 호스트의 원본을 "
            "보여 줍니다."),
        nowSecs());
  }
  store().autoMarkSeen(store().replaceThread(std::make_unique<ChatThread>(std::move(fresh)), kInMemory));
  // Moved, not copied: a snapshot may be large.
  svc_.detach(svc_.replicas()._saveReplica(std::move(snapshot)), QStringLiteral("saveReplica"));
  if (svc_.ai()) svc_.ai()->scanAiQueries(id);
  return true;
}

// ---- the outbox ---------------------------------------------------------------------------------

QCoro::Task<void> ChatHostClient::flushOutbox() {
  if (flushing_ || outbox_.empty() || !isClient()) co_return;
  if (currentId() && svc_.store().isThreadBusy(*currentId())) co_return;
  flushing_ = true;
  QPointer<ChatHostClient> self(this);
  size_t i = 0;
  while (i < outbox_.size() && isClient()) {
    if (outbox_[i].failed) {
      ++i;
      continue;
    }
    const OutboxEntry e = outbox_[i];
    BusyMark held = svc_.store().holdBusy(e.threadId);
    json body = {{"text", u8(e.text)}, {"client_msg_id", u8(e.cid)}};
    if (e.sender) body["sender"] = u8(*e.sender);
    if (!e.atts.isEmpty()) {
      json a = json::array();
      for (const QString& s : e.atts) a.push_back(u8(s));
      body["attachments"] = a;
    }
    std::optional<json> reply;
    std::optional<QString> refused;
    bool unreachable = false;
    try {
      reply = co_await threadCall(e.threadId, QStringLiteral("POST"), QStringLiteral("/message?id=") + e.threadId,
                                  body);
    } catch (const HostCallError&) {
      unreachable = true;
    } catch (const std::exception& ex) {
      refused = QString::fromUtf8(ex.what());
    }
    if (!self) co_return;
    held.release();
    auto at = std::find_if(outbox_.begin(), outbox_.end(), [&](const OutboxEntry& o) { return o.cid == e.cid; });
    if (reply) {
      if (at != outbox_.end()) outbox_.erase(at);
      saveOutbox();
      if (currentId() == e.threadId) applyRemoteThread(std::move(*reply), e.threadId);
      continue;
    }
    if (unreachable || hostReachable_ == false) {
      // Waits for the host; the next successful poll flushes again.
      flushing_ = false;
      notify();
      co_return;
    }
    // Refused: the entry stays, marked, and the thread says why.
    if (at != outbox_.end()) {
      at->failed = true;
      at->error = refused.value_or(QString());
    }
    saveOutbox();
    log(QStringLiteral("chat: outbox message %1 refused by the host: %2").arg(e.cid, refused.value_or(QString())));
    store().postWarning(e.threadId, refused.value_or(QString()), nowSecs(), kInMemory);
    ++i;
  }
  flushing_ = false;
  notify();
}

// ---- read reports -------------------------------------------------------------------------------

void ChatHostClient::reportRead(const ChatThread& t) {
  const int64_t count = t.readCount();
  auto it = readReports_.find(t.id);
  const int64_t reported = it == readReports_.end() ? -1 : it->second;
  if (reported >= count || t.readMark >= count) return;
  readReportIds_.insert(t.id);
  if (!readReportTimer_.isActive()) readReportTimer_.start();
}

QCoro::Task<void> ChatHostClient::flushReadReports() {
  const std::set<QString> ids = std::move(readReportIds_);
  readReportIds_.clear();
  for (const QString& id : ids) {
    const ChatThread* t = find(id);
    if (!t) continue;
    const int64_t c = std::min(t->knownCount(), std::max(t->readMark, t->seenCount));
    auto it = readReports_.find(id);
    const int64_t reported = it == readReports_.end() ? -1 : it->second;
    if (reported < c && t->readMark < c) {
      readReports_[id] = c;
      const bool open = openedSinceReport_.erase(id) > 0;
      svc_.detach(sendReadReport(id, c, open), QStringLiteral("flushReadReports"));
    }
  }
  co_return;
}

QCoro::Task<void> ChatHostClient::sendReadReport(QString id, int64_t count, bool open) {
  json body = {{"count", count}};
  const QString e = selfEmail().value_or(QString());
  if (!e.isEmpty()) body["email"] = u8(e);
  if (open) body["open"] = true;
  QPointer<ChatHostClient> self(this);
  bool ok = false;
  try {
    co_await threadCall(id, QStringLiteral("POST"), QStringLiteral("/read?id=") + id, body, 10);
    ok = true;
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("read report"), std::current_exception());
  }
  if (!self) co_return;
  if (!ok) {
    readReports_.erase(id);
    co_return;
  }
  store().setReadMark(id, count);
}

// ---- sending --------------------------------------------------------------------------------------

bool ChatHostClient::wantsAiAnswer(const ChatThread& t, const QString& text,
                                   const std::vector<ChatQuote>& quotes) const {
  if (!quotes.empty()) return true;
  if (t.isRoom) {
    const bool mentioned = env_.system()
                               .mentionsAnyBot(t, text.trimmed())
                               .value_or(mentions::mentionsAnyBot(text, mentions::roomMentionTargets(t, selfEmail(),
                                                                                                     selfVid())));
    if (mentioned) return true;
  }
  if (svc_.ai()) return svc_.ai()->aiAssistFor(t);
  const auto assist = settings().aiAssistRooms.find(t.id);
  return !t.isRoom || (assist != settings().aiAssistRooms.end() && assist->second);
}

struct ChatHostClient::Outgoing {
  QString id;
  QString text;
  QStringList attachments;
  std::vector<ChatQuote> quotes;
  bool room = false;
  bool wantsAi = false;
  // The thread's busy mark, held while the message goes out.
  BusyMark busy;
  bool binding = false;
  bool mirror = false;
  // The files went into the room's share folder.
  bool landed = false;
  // What the host holds of the files (paths, share references).
  QStringList uploaded;
  std::optional<QString> failure;
};

QCoro::Task<bool> ChatHostClient::send(QString text, QStringList attachments, std::vector<ChatQuote> quotes) {
  text = text.trimmed();
  if (text.isEmpty() && attachments.isEmpty() && quotes.empty()) co_return false;
  if (!current()) co_await svc_.store().newThread();
  const ChatThread* t = current();
  if (!t) co_return false;
  auto out = std::make_shared<Outgoing>();
  out->id = t->id;
  out->room = t->isRoom;
  out->wantsAi = wantsAiAnswer(*t, text, quotes);
  out->text = std::move(text);
  out->attachments = std::move(attachments);
  out->quotes = std::move(quotes);
  const QString& id = out->id;
  if (out->wantsAi && svc_.isThreadBusy(id)) {
    log(QStringLiteral("send refused: a turn still runs in ") + id);
    co_return false;
  }
  if (out->wantsAi) out->busy = svc_.store().holdBusyIfFree(id);
  QPointer<ChatHostClient> self(this);
  out->binding = isGuestRoom(id);
  out->mirror = isMirrorOfRoom(*t);
  const bool landed = co_await _landAttachments(out);
  if (!landed) co_return false;
  if (!find(id)) co_return false;
  const bool shared = co_await _shareRefAttachments(out);
  if (!shared) co_return false;
  const bool remote = isClient() || out->binding || (out->mirror && !out->attachments.isEmpty());
  if (remote) {
    const bool uploaded = co_await _uploadAttachments(out);
    if (!self) co_return true;
    if (!uploaded || !find(id)) co_return true;
    co_await _postToHost(out);
    if (!self) co_return true;
  } else if (out->wantsAi && svc_.ai()) {
    // The AI side takes the thread's ticket itself.
    out->busy.release();
    co_await svc_.ai()->composerTurn(id, out->text, out->attachments, out->quotes);
    if (!self) co_return true;
  } else {
    _storeLocally(*out);
  }
  if (out->failure) {
    store().postWarning(id, *out->failure, nowSecs(), kInMemory);
  }
  out->busy.release();
  co_return true;
}

// Files of a room held here go into its share folder, where the members reach them; a one-to-one
// chat's files go into the My AI folder's "첨부". False when this client went away.
QCoro::Task<bool> ChatHostClient::_landAttachments(std::shared_ptr<Outgoing> out) {
  QPointer<ChatHostClient> self(this);
  ChatAttachments& att = svc_.attachments();
  QStringList& attachments = out->attachments;
  if (out->room && !attachments.isEmpty() && !isClient() && !out->binding && !out->mirror) {
    const auto dir = co_await att.roomAttachmentDir(out->id);
    if (!self) co_return false;
    if (dir) {
      std::optional<QString> recordings;
      if (std::any_of(attachments.begin(), attachments.end(), [](const QString& a) { return isMeetingRecording(a); }))
        recordings = co_await att.roomRecordingDir(out->id);
      if (!self) co_return false;
      attachments = att._landRoomAttachments(*dir, attachments, recordings);
      out->landed = true;
    }
  }
  if (!out->room && !attachments.isEmpty() && !isClient() && !out->binding) {
    if (const auto base = svc_.ai() ? svc_.ai()->myAiFolder() : std::nullopt) {
      const QString dir = joinPath(*base, QStringLiteral("첨부"));
      if (QDir().mkpath(dir)) {
        for (QString& a : attachments) {
          if (!ShareRef::isRef(a) && normalizePathForCompare(parentDir(a)) != normalizePathForCompare(dir))
            a = att._landRoomAttachments(dir, {a}, std::nullopt).value(0, a);
        }
      } else {
        log(QStringLiteral("R10 ⑧ My AI attachment landing failed (%1): cannot create folder").arg(dir));
      }
    }
  }
  co_return true;
}

// Files under this device's shares go out as share references, opened to the members. False
// when the send ends here (this client or the thread went away).
QCoro::Task<bool> ChatHostClient::_shareRefAttachments(std::shared_ptr<Outgoing> out) {
  if (!out->room || out->landed || out->attachments.isEmpty() || isClient() || out->binding || out->mirror)
    co_return true;
  std::vector<ShareRef> refs;
  for (QString& a : out->attachments) {
    if (const auto r = svc_.rooms().shareRefForLocalPath(a)) {
      a = r->uri();
      refs.push_back(*r);
    }
  }
  if (refs.empty()) co_return true;
  QPointer<ChatHostClient> self(this);
  const QString& id = out->id;
  const QStringList denied = co_await svc_.rooms().grantShareRefs(id, refs);
  if (!self) co_return false;
  if (!find(id)) co_return false;
  if (!denied.isEmpty()) {
    store().postWarning(id, QStringLiteral("공유폴더 첨부 접근권: ") + denied.join(QStringLiteral(" / ")), nowSecs(),
                        kInMemory);
  }
  co_return true;
}

// Uploads the files to the host one by one; false when one was cancelled or failed (the send
// stops there) or this client went away.
QCoro::Task<bool> ChatHostClient::_uploadAttachments(std::shared_ptr<Outgoing> out) {
  QPointer<ChatHostClient> self(this);
  ChatAttachments& att = svc_.attachments();
  const QString id = out->id;
  const std::optional<QString> roomId = out->binding || out->room ? std::optional<QString>(id) : std::nullopt;
  const int files = static_cast<int>(std::count_if(out->attachments.begin(), out->attachments.end(),
                                                   [](const QString& a) { return !ShareRef::isRef(a); }));
  int index = 0;
  for (const QString& a : out->attachments) {
    if (ShareRef::isRef(a)) {
      out->uploaded << a;
      continue;
    }
    const QFileInfo info(a);
    auto transfer = std::make_shared<AttachmentTransfer>(newId(), lastPathSegment(a), id,
                                                         info.isFile() ? info.size() : 0, true, ++index, files);
    // A retry sends the whole message again, into the same thread.
    transfer->retry = [self, id, text = out->text, attachments = out->attachments, quotes = out->quotes] {
      if (!self) return;
      self->svc_.store().selectThread(id);
      self->svc_.detach(self->send(text, attachments, quotes), QStringLiteral("retryTransfer"));
    };
    att._startTransfer(transfer);
    bool stopped = false;
    try {
      const QString hostPath = co_await att._remoteUpload(a, roomDialAddress(id), transfer, roomId);
      if (!self) co_return false;
      out->uploaded << hostPath;
      att._endTransfer(transfer);
      att._discardRecordingTemp(a);
    } catch (const TransferCancelled&) {
      if (!self) co_return false;
      for (const auto& other : att.transfersFor(id)) att._endTransfer(other);
      log(QStringLiteral("§6bd.16 upload cancelled by sender: ") + transfer->name);
      stopped = true;
    } catch (const std::exception& e) {
      if (!self) co_return false;
      transfer->state = AttachmentTransferState::failed;
      transfer->error = QString::fromUtf8(e.what());
      att.transfersChanged();
      log(QStringLiteral("§6bd.16 upload failed \"%1\": %2").arg(transfer->name, *transfer->error));
      stopped = true;
    }
    if (stopped) co_return false;
  }
  co_return true;
}

// Echoes the message and posts it to the host; the host's copy replaces the echo. With the host
// known to be down the message waits in the outbox; any other failure is left in `out`.
QCoro::Task<void> ChatHostClient::_postToHost(std::shared_ptr<Outgoing> out) {
  QPointer<ChatHostClient> self(this);
  const QString& id = out->id;
  const QString cid = newId();
  const std::optional<QString> sender = out->room ? selfEmail() : std::nullopt;
  const QString wire = encodeWire(out->text, out->quotes, out->wantsAi);
  ChatMessage echo(ChatRole::user, out->text, nowSecs());
  echo.attachments = out->uploaded;
  echo.clientMsgId = cid;
  echo.sender = sender;
  echo.quotes = out->quotes;
  echo.originVid = out->room ? selfVid() : 0;
  store().showEcho(id, std::move(echo), nowSecs());
  json body = {{"text", u8(wire)}, {"client_msg_id", u8(cid)}};
  if (sender) body["sender"] = u8(*sender);
  if (out->room && selfVid() != 0) body["origin_vid"] = selfVid();
  if (!out->uploaded.isEmpty()) {
    json a = json::array();
    for (const QString& s : out->uploaded) a.push_back(u8(s));
    body["attachments"] = a;
  }
  std::optional<json> reply;
  try {
    reply = co_await threadCall(id, QStringLiteral("POST"), QStringLiteral("/message?id=") + id, body);
  } catch (const std::exception& e) {
    out->failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (reply) {
    if (!applyRemoteThread(std::move(*reply), id)) out->failure = QStringLiteral("호스트가 다른 대화를 돌려보냈습니다");
  } else if (!out->binding && hostReachable_ == false) {
    _keepInOutbox(*out, cid, wire, sender);
    out->failure.reset();
  }
}

void ChatHostClient::_keepInOutbox(const Outgoing& out, const QString& cid, const QString& wire,
                                   const std::optional<QString>& sender) {
  store().markPending(out.id, cid);
  OutboxEntry entry;
  entry.threadId = out.id;
  entry.cid = cid;
  entry.text = wire;
  entry.ts = nowSecs();
  entry.atts = out.uploaded;
  entry.sender = sender;
  outbox_.push_back(std::move(entry));
  saveOutbox();
}

// A message no host and no AI turn takes: a new revision of the thread here.
void ChatHostClient::_storeLocally(const Outgoing& out) {
  ChatMessage m(ChatRole::user, out.text, nowSecs());
  m.attachments = out.attachments;
  if (out.room) m.sender = selfEmail();
  m.quotes = out.quotes;
  store().postByPerson(out.id, std::move(m), nowSecs());
}

}  // namespace torvane::app::chat
