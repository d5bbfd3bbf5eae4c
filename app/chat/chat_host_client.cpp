// The client side of the chat service: calls to a chat host, the thread-list sync, the watch of
// the open thread, the outbox of messages the host has not taken yet, read reports, and send.
#include <QCoroTimer>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include "app/chat/chat_files.h"
#include "app/chat/chat_host_server.h"
#include "app/chat/chat_http.h"
#include "app/chat/chat_service.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* kNoHostAddress = "AI 호스트 기기의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).";

// Host and port out of an authority text ("[v6]:port", "v4:port").
std::pair<QString, quint16> splitAuthority(const QString& auth) {
  // For "[a::b]:9820" the bracket closes at 5, so the host is the 4 characters from 1 and the port
  // text starts at 7, past "]:". The brackets must go, since the host is later parsed as an
  // address.
  if (auth.startsWith(QLatin1Char('['))) {
    const int close = auth.indexOf(QLatin1Char(']'));
    return {auth.mid(1, close - 1), static_cast<quint16>(auth.mid(close + 2).toUInt())};
  }
  // A port text that is no number gives port 0.
  const int colon = auth.lastIndexOf(QLatin1Char(':'));
  return {auth.left(colon), static_cast<quint16>(auth.mid(colon + 1).toUInt())};
}

// These three readers treat a missing key and a value of the wrong type alike, as no value. A host
// reply with an odd field then falls back to a default and does not throw.
std::optional<QString> jStr(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}
// Fractions are cut towards zero, so 12.9 reads as 12.
std::optional<int64_t> jNum(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());
}
std::optional<bool> jBool(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// ---- outbox entries -----------------------------------------------------------------------------

ordered_json OutboxEntry::toJson() const {
  // Optional parts are written only when set, and fromJson reads their absence back as the
  // default. The error text is stored only with the failed mark.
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

// Only a value that is no object throws. Missing fields get defaults, so the caller has to check
// that threadId and cid are filled.
OutboxEntry OutboxEntry::fromJson(const json& j) {
  if (!j.is_object()) throw RecordError("outbox entry");
  OutboxEntry e;
  e.threadId = jStr(j, "threadId").value_or(QString());
  e.cid = jStr(j, "cid").value_or(QString());
  e.text = jStr(j, "text").value_or(QString());
  e.ts = jNum(j, "ts").value_or(0);
  if (auto it = j.find("atts"); it != j.end() && it->is_array()) {
    for (const json& a : *it) {
      if (a.is_string()) e.atts << qs(a.get<std::string>());
    }
  }
  e.sender = jStr(j, "sender");
  e.failed = jBool(j, "failed").value_or(false);
  e.error = jStr(j, "error").value_or(QString());
  return e;
}

// Rewrites the whole file from outbox_, so it must run after each change that should survive a
// restart. Without a chat folder the outbox lives in memory only.
void ChatService::saveOutbox() {
  const auto d = dir();
  if (!d) return;
  ordered_json arr = ordered_json::array();
  for (const OutboxEntry& e : outbox_) arr.push_back(e.toJson());
  writeFileQuietly(joinPath(*d, QStringLiteral("chat_outbox.json")), QByteArray::fromStdString(arr.dump()));
}

// Replaces what is in memory. No folder, no file or unreadable JSON leaves the outbox empty.
void ChatService::loadOutbox() {
  outbox_.clear();
  const auto d = dir();
  if (!d) return;
  QFile f(joinPath(*d, QStringLiteral("chat_outbox.json")));
  if (!f.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = f.readAll();
  try {
    const json arr = json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!arr.is_array()) return;
    for (const json& j : arr) {
      // Caught per entry, so one bad record does not cost the others.
      try {
        OutboxEntry e = OutboxEntry::fromJson(j);
        // Both ids are needed: threadId picks the host and the path, and cid is how an entry is
        // found again after a call and matched with the host's copy.
        if (!e.threadId.isEmpty() && !e.cid.isEmpty()) outbox_.push_back(std::move(e));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

// Clears the refusals and saves before it sends, so the entries count as waiting even if the flush
// cannot start now.
void ChatService::retryFailedOutbox() {
  bool any = false;
  for (OutboxEntry& e : outbox_) {
    if (!e.failed) continue;
    e.failed = false;
    e.error.clear();
    any = true;
  }
  if (!any) return;
  saveOutbox();
  flushOutbox();
}

// ---- addresses and the one call -----------------------------------------------------------------

void ChatService::setHostReachable(std::optional<bool> v) {
  // Three states: unset, reachable and not reachable. Repeats return early, so listeners hear of
  // changes only and not of each poll.
  if (hostReachable_ == v) return;
  hostReachable_ = v;
  notify();
}

// The device id wins over a stored address text. No value means that no host is set, and
// remoteCall throws on it.
std::optional<QString> ChatService::resolveHostAddress() const {
  if (remoteHostVid) return ulaForVid(static_cast<uint64_t>(*remoteHostVid));
  return remoteHost;
}

// Where a thread's calls go if not to the AI host: a room's own host first, unless that is unknown
// (0) or this device, then the host of a guest room. An empty result makes remoteCall use the AI
// host.
std::optional<QString> ChatService::roomDialAddress(const QString& threadId) const {
  const ChatThread* t = find(threadId);
  if (t && t->isRoom) {
    const int64_t host = roomHostVidOf(*t);
    if (host != 0 && host != selfVid()) return ulaForVid(static_cast<uint64_t>(host));
  }
  if (t && t->guestHostVid && *t->guestHostVid != 0) return ulaForVid(static_cast<uint64_t>(*t->guestHostVid));
  return std::nullopt;
}

QString ChatService::authority(const QString& host, quint16 port) {
  // Colons tell the forms apart. With port 9820, "a::b" becomes "[a::b]:9820" and "box" becomes
  // "box:9820", while "box:9000" already has its port and stays as it is.
  const int colons = host.count(QLatin1Char(':'));
  if (colons >= 2) return QStringLiteral("[%1]:%2").arg(host).arg(port);
  if (colons == 1) return host;
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

// The one way out to a host. A transport failure is thrown as HostCallError and a status other
// than 200 as RemoteHttpException, so callers can tell an unreachable host from a refusal. A body
// that is not a JSON object throws too.
QCoro::Task<json> ChatService::remoteCall(QString method, QString path, std::optional<json> body,
                                          std::optional<int> timeoutSecs, std::optional<QString> dial) {
  // Only calls to the AI host may change hostReachable_; a room host that is down says nothing
  // about the AI host.
  const bool toAiHost = !dial.has_value();
  const std::optional<QString> addr = dial ? dial : resolveHostAddress();
  if (!addr || addr->isEmpty()) throw std::runtime_error(kNoHostAddress);
  const QString auth = authority(*addr, serverPort);
  // Split again because the stored address may carry its own port, which then replaces serverPort.
  const auto [host, port] = splitAuthority(auth);
  HttpCall call;
  call.method = method;
  call.host = host;
  call.port = port;
  call.target = path;
  if (body) call.jsonBody = QByteArray::fromStdString(body->dump());
  // Seconds to milliseconds: 10 gives 10000, and no limit given means 360000, six minutes.
  call.replyTimeoutMs = timeoutSecs.value_or(360) * 1000;
  if (QHostAddress(host).isLoopback()) {
    // A local host lets in only who holds the run's key.
    if (const auto f = hostKeyFile()) {
      QFile kf(*f);
      if (kf.open(QIODevice::ReadOnly)) call.headers[kChatKeyHeader] = kf.readAll().trimmed().toStdString();
    }
  }
  // The chat can be destroyed while the call is pending, so the callback and the code after
  // co_await check this pointer before they touch a member.
  QPointer<ChatService> self(this);
  // Runs on the reply's status, whatever it is: a host that answers 500 still counts as reachable.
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
  // Must come before the failure is handled, since that uses members. It throws because there is
  // no reply to return.
  if (!self) throw HostCallError("chat closed");
  if (failure) {
    if (toAiHost) setHostReachable(false);
    log(QStringLiteral("remoteCall %1 http://%2%3 FAILED: %4").arg(method, auth, path, *failure));
    throw HostCallError(failure->toStdString());
  }
  const QString text = QString::fromUtf8(r.body);
  if (r.status != 200) throw RemoteHttpException(r.status, text.trimmed());
  json j = json::parse(r.body.constData(), r.body.constData() + r.body.size());
  if (!j.is_object()) throw std::runtime_error("host reply is not a JSON object");
  co_return j;
}

QCoro::Task<json> ChatService::threadCall(QString threadId, QString method, QString path, std::optional<json> body,
                                          std::optional<int> timeoutSecs) {
  // Resolves the address at each call, so a thread whose host changed is reached at the new one.
  co_return co_await remoteCall(method, path, std::move(body), timeoutSecs, roomDialAddress(threadId));
}

QString ChatService::threadsPath() const {
  const QString e = selfEmail().value_or(QString());
  if (e.isEmpty()) return QStringLiteral("/threads");
  // Encoded so that characters such as "+" or "&" in the email cannot be read as part of the
  // query's syntax.
  return QStringLiteral("/threads?email=") + QString::fromLatin1(QUrl::toPercentEncoding(e));
}

// ---- the thread list ----------------------------------------------------------------------------

namespace {

// Applies one list reply; true when something a listener shows changed.
bool mergeList(std::vector<std::unique_ptr<ChatThread>>& threads, const std::optional<QString>& currentId,
               const json& reply, bool poll) {
  bool changed = false;
  // The ids the host listed; the threads not among them are dropped at the end.
  std::set<QString> seen;
  auto it = reply.find("threads");
  const json empty = json::array();
  const json& list = (it != reply.end() && it->is_array()) ? *it : empty;
  for (const json& e : list) {
    const auto id = jStr(e, "id");
    // An entry without an id, or one that is no object, is skipped.
    if (!id) continue;
    seen.insert(*id);
    ChatThread* t = nullptr;
    for (auto& p : threads) {
      if (p->id == *id) t = p.get();
    }
    const auto read = jNum(e, "read");
    if (!t) {
      auto fresh = std::make_unique<ChatThread>(*id, jStr(e, "title").value_or(QStringLiteral("새 대화")),
                                                jNum(e, "updatedAt").value_or(0), std::vector<ChatMessage>{});
      fresh->isRoom = jBool(e, "room").value_or(false);
      fresh->folder = jStr(e, "folder");
      fresh->parentId = jStr(e, "parent");
      fresh->humanAt = jNum(e, "humanAt").value_or(0);
      fresh->msgs = jNum(e, "msgs").value_or(-1);
      fresh->lastPreview = jStr(e, "lastPreview").value_or(QString());
      if (auto b = e.find("botVids"); b != e.end() && b->is_array()) {
        for (const json& v : *b) {
          if (v.is_number()) fresh->botVids.push_back(v.is_number_integer() ? v.get<int64_t>()
                                                                           : static_cast<int64_t>(v.get<double>()));
        }
      }
      fresh->hostVid = jNum(e, "hostVid").value_or(0);
      fresh->hostName = jStr(e, "hostName").value_or(QString());
      fresh->shareName = jStr(e, "shareName").value_or(QString());
      fresh->owner = jStr(e, "owner").value_or(QString());
      fresh->membersN = jNum(e, "membersN").value_or(-1);
      fresh->lastRole = jStr(e, "lastRole").value_or(QString());
      fresh->aiDone = jBool(e, "aiDone").value_or(false);
      // Read marks only move up, so a reply older than a local report cannot make messages unread
      // again.
      if (read && *read > fresh->readMark) fresh->readMark = *read;
      if (!poll) {
        if (jStr(e, "dirLang") == QStringLiteral("en")) fresh->dirLang = QStringLiteral("en");
        // On a full fetch a new thread without a read mark starts as seen up to its known count,
        // so its old messages do not show as new.
        if (e.find("read") == e.end()) fresh->seenCount = fresh->knownCount();
      }
      threads.push_back(std::move(fresh));
      changed = true;
      continue;
    }
    if (read && *read > t->readMark) {
      t->readMark = *read;
      changed = true;
    }
    if (auto b = e.find("botVids"); b != e.end() && b->is_array()) {
      std::vector<int64_t> vids;
      for (const json& v : *b) {
        if (v.is_number()) vids.push_back(v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>()));
      }
      t->botVids = vids;
    } else {
      // Unlike most fields, a missing list here clears the old value.
      t->botVids.clear();
    }
    // 0 and empty texts count as not told, so what is already known about the room's host and
    // share stays.
    if (const auto hv = jNum(e, "hostVid"); hv && *hv != 0) t->hostVid = *hv;
    if (const auto hn = jStr(e, "hostName"); hn && !hn->isEmpty()) t->hostName = *hn;
    if (const auto sn = jStr(e, "shareName"); sn && !sn->isEmpty()) t->shareName = *sn;
    if (const auto o = jStr(e, "owner")) t->owner = *o;
    if (const auto lr = jStr(e, "lastRole")) t->lastRole = *lr;
    t->aiDone = jBool(e, "aiDone").value_or(false);
    if (const auto mn = jNum(e, "membersN")) {
      if (*mn != t->membersN && poll) changed = true;
      t->membersN = *mn;
    }
    // Tests for the key itself: a null parent moves the thread out of its parent, while a missing
    // key leaves it there.
    if (e.contains("parent")) {
      const auto p = jStr(e, "parent");
      if (p != t->parentId && poll) changed = true;
      t->parentId = p;
    }
    if (const auto lp = jStr(e, "lastPreview")) t->lastPreview = *lp;
    if (!poll && jStr(e, "dirLang") == QStringLiteral("en")) t->dirLang = QStringLiteral("en");
    const QString title = jStr(e, "title").value_or(t->title);
    const int64_t updatedAt = jNum(e, "updatedAt").value_or(t->updatedAt);
    // -1 stands for a reply without a count; it neither marks a change nor overwrites msgs.
    const int64_t msgs = jNum(e, "msgs").value_or(-1);
    if (poll) {
      // Only title, times and count are left to the watch; the fields above have already been
      // taken for the open thread too.
      if (currentId && *currentId == t->id) continue;  // the watch keeps it fresh
      if (title == t->title && updatedAt == t->updatedAt && (msgs < 0 || msgs == t->msgs)) continue;
      changed = true;
    }
    t->title = title;
    if (msgs >= 0) t->msgs = msgs;
    t->updatedAt = updatedAt;
    if (const auto h = jNum(e, "humanAt")) t->humanAt = *h;
  }
  const size_t before = threads.size();
  // Threads with a guestHostVid belong to another host, so this host's list cannot contain them
  // and they are kept.
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [&](const auto& t) { return !t->guestHostVid && !seen.count(t->id); }),
                threads.end());
  if (threads.size() != before) changed = true;
  return changed;
}

}  // namespace

QCoro::Task<void> ChatService::pollOnce() {
  // The timer can fire again while a slow call is pending; polling_ keeps it to one poll at a
  // time.
  if (!isClient() || polling_) co_return;
  polling_ = true;
  QPointer<ChatService> self(this);
  std::optional<json> reply;
  try {
    reply = co_await remoteCall(QStringLiteral("GET"), threadsPath());
  } catch (const std::exception&) {
  }
  if (!self) co_return;
  polling_ = false;
  if (!reply) co_return;
  if (auto e = jStr(*reply, "engine")) hostEngine_ = *e;
  if (auto e = jStr(*reply, "engineId")) hostEngineId_ = *e;
  if (mergeList(threads_, currentId_, *reply, true)) notify();
  // Started without waiting for it. A poll that got an answer is what sends the waiting messages
  // once the host is back.
  flushOutbox();
}

QCoro::Task<void> ChatService::fetchRemoteList() {
  QPointer<ChatService> self(this);
  std::optional<json> reply;
  try {
    // Ten seconds rather than the default six minutes. A failure leaves the list as it was, and
    // listeners are not notified here; that is up to the caller.
    reply = co_await remoteCall(QStringLiteral("GET"), threadsPath(), std::nullopt, 10);
  } catch (const std::exception&) {
  }
  if (!self || !reply) co_return;
  if (auto e = jStr(*reply, "engine")) hostEngine_ = *e;
  if (auto e = jStr(*reply, "engineId")) hostEngineId_ = *e;
  mergeList(threads_, currentId_, *reply, false);
}

void ChatService::startMirror() {
  // The timer is made once, so a second call only restarts the watch. The first poll comes one
  // interval later, not at once.
  if (!mirrorTimer_) {
    mirrorTimer_ = std::make_unique<QTimer>();
    mirrorTimer_->setInterval(mirrorPollMs);
    connect(mirrorTimer_.get(), &QTimer::timeout, this, [this] { pollOnce(); });
    mirrorTimer_->start();
  }
  startWatch();
}

void ChatService::stopMirror() {
  mirrorTimer_.reset();
  // Ends a running watch loop: it compares its number with watchGen_ after its pending request
  // returns and stops without applying the reply.
  watchGen_++;
}

// ---- the open thread ----------------------------------------------------------------------------

QCoro::Task<void> ChatService::fetchRemoteThread(QString id) {
  QPointer<ChatService> self(this);
  std::optional<json> reply;
  try {
    reply = co_await threadCall(id, QStringLiteral("GET"), QStringLiteral("/thread?id=") + id);
  } catch (const std::exception&) {
  }
  if (!self) co_return;
  // applyRemoteThread notifies on success, so the notify below covers only the failed cases.
  if (reply && applyRemoteThread(*reply, id)) co_return;
  notify();
}

void ChatService::startWatch() {
  // Raised before the checks, so the old loop ends even when there is no open thread to watch
  // next.
  const int64_t gen = ++watchGen_;
  if (!currentId_) return;
  if (!isClient() && !isGuestRoom(*currentId_)) return;
  watchLoop(*currentId_, gen);
}

// Long poll of the open thread: sends the last seq it has, applies the snapshot that comes back
// and asks again. It runs until the thread, the generation or the client role changes.
QCoro::Task<void> ChatService::watchLoop(QString id, int64_t gen) {
  QPointer<ChatService> self(this);
  while (self && (isClient() || isGuestRoom(id)) && gen == watchGen_ && currentId_ == id) {
    const ChatThread* t = find(id);
    const int64_t since = t ? t->seq : 0;
    std::optional<json> reply;
    try {
      // The 35 second limit leaves room for the host to hold the request; with the default
      // watchHoldMs of 25000 that is 10 seconds to spare.
      reply = co_await remoteCall(QStringLiteral("GET"),
                                  QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(since), std::nullopt, 35,
                                  roomDialAddress(id));
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    if (!reply) {
      // Without the pause a host that is down would be called in a tight loop.
      co_await QCoro::sleepFor(std::chrono::milliseconds(watchRetryMs));
      continue;
    }
    // The user may have opened another thread during the call, and the reply is then dropped.
    if (gen != watchGen_ || currentId_ != id) break;
    applyRemoteThread(*reply, id);
  }
}

// Swaps in the host's copy of a thread and returns false, with nothing changed, if it is
// unreadable or not the one asked for. The old ChatThread object is destroyed, so pointers to it
// are invalid afterwards; look the thread up again by id.
bool ChatService::applyRemoteThread(const json& snapshot, const std::optional<QString>& expectedId) {
  ChatThread fresh;
  try {
    fresh = ChatThread::fromJson(snapshot);
  } catch (const std::exception& e) {
    log(QStringLiteral("chat: unreadable thread from the host: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
  if (expectedId && fresh.id != *expectedId) {
    log(QStringLiteral("chat: host answered thread %1 for %2 — ignored").arg(fresh.id.left(64), *expectedId));
    return false;
  }
  const QString id = fresh.id;
  // The snapshot lacks messages the host has not taken yet, so they are added back as pending. One
  // whose cid is already in the snapshot is skipped, or it would show twice.
  for (const OutboxEntry& e : outbox_) {
    if (e.threadId != id) continue;
    const bool known = std::any_of(fresh.messages.begin(), fresh.messages.end(),
                                   [&](const ChatMessage& m) { return m.clientMsgId == e.cid; });
    if (known) continue;
    // Entries keep the wire form, so text and quotes have to be taken apart again for display.
    const WireText w = decodeWire(e.text);
    ChatMessage m(ChatRole::user, w.text, e.ts);
    m.quotes = w.quotes;
    m.clientMsgId = e.cid;
    m.pending = true;
    fresh.messages.push_back(std::move(m));
  }
  if (const ChatThread* old = find(id)) {
    // These belong to this device, not to the host's snapshot. Losing guestHostVid would send the
    // next call to the AI host.
    fresh.seenCount = old->seenCount;
    fresh.readMark = old->readMark;
    fresh.guestHostVid = old->guestHostVid;
    fresh.guestHostName = old->guestHostName;
  }
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t->id == id; }),
                 threads_.end());
  threads_.push_back(std::make_unique<ChatThread>(std::move(fresh)));
  autoMarkSeen(*threads_.back());
  notify();
  return true;
}

// ---- the outbox ---------------------------------------------------------------------------------

QCoro::Task<void> ChatService::flushOutbox() {
  // flushing_ keeps a single pass running; two at once would send the same entry twice.
  if (flushing_ || outbox_.empty() || !isClient()) co_return;
  // Waits while the open thread is working; a later poll tries again.
  if (currentId_ && isThreadWorking(*currentId_)) co_return;
  flushing_ = true;
  QPointer<ChatService> self(this);
  size_t i = 0;
  while (i < outbox_.size() && isClient()) {
    if (outbox_[i].failed) {
      ++i;
      continue;
    }
    // A copy, because outbox_ can change during the call below and a reference into it could
    // dangle.
    const OutboxEntry e = outbox_[i];
    busyThreads.insert(e.threadId);
    notify();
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
    busyThreads.erase(e.threadId);
    // Looked up again by cid, since the index may no longer fit after the wait; the entry may also
    // be gone.
    auto at = std::find_if(outbox_.begin(), outbox_.end(), [&](const OutboxEntry& o) { return o.cid == e.cid; });
    if (reply) {
      if (at != outbox_.end()) outbox_.erase(at);
      saveOutbox();
      if (currentId_ == e.threadId) applyRemoteThread(*reply, e.threadId);
      // No ++i: the next entry has moved into this place. With a failed A and a waiting B, i is 1
      // when B is sent, and after the erase the size is 1, so the loop ends.
      continue;
    }
    if (unreachable || hostReachable_ == false) {
      // Waits for the host; the next successful poll flushes again.
      flushing_ = false;
      // The entry was not changed, so it needs no save. The pass stops here because the entries
      // behind it would be likely to fail too.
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
    if (ChatThread* t = find(e.threadId)) {
      t->messages.emplace_back(ChatRole::system, QStringLiteral("⚠️ ") + refused.value_or(QString()), nowSecs());
    }
    // Steps over the refused entry so it does not block those behind it; it waits for
    // retryFailedOutbox.
    ++i;
  }
  flushing_ = false;
  notify();
}

// ---- read reports -------------------------------------------------------------------------------

void ChatService::reportRead(ChatThread& t) {
  const int64_t count = t.readCount();
  auto it = readReports_.find(t.id);
  const int64_t reported = it == readReports_.end() ? -1 : it->second;
  // Nothing to do if this count was already sent or the host already knows it. With a readCount of
  // 5, a report of 3 and a mark of 4, the thread is queued.
  if (reported >= count || t.readMark >= count) return;
  readReportIds_.insert(t.id);
  // A running timer is not restarted, so a steady flow of messages cannot keep pushing the report
  // back.
  if (!readReportTimer_.isActive()) readReportTimer_.start();
}

QCoro::Task<void> ChatService::flushReadReports() {
  const std::set<QString> ids = std::move(readReportIds_);
  // A moved-from set has no guaranteed content, so it is cleared to start the next batch empty.
  readReportIds_.clear();
  for (const QString& id : ids) {
    ChatThread* t = find(id);
    if (!t) continue;
    // The furthest point read, capped at the known count: with 10 known, a mark of 4 and 7 seen it
    // is 7; with 12 seen it would be 10.
    const int64_t c = std::min(t->knownCount(), std::max(t->readMark, t->seenCount));
    auto it = readReports_.find(id);
    const int64_t reported = it == readReports_.end() ? -1 : it->second;
    if (reported < c && t->readMark < c) {
      // Noted before the send, so a flush during the call does not report the same count again.
      // sendReadReport takes it back on failure.
      readReports_[id] = c;
      // Taken and cleared in one step, so an opening is passed on with one report only.
      const bool open = openedSinceReport_.erase(id) > 0;
      sendReadReport(id, c, open);
    }
  }
  co_return;
}

QCoro::Task<void> ChatService::sendReadReport(QString id, int64_t count, bool open) {
  json body = {{"count", count}};
  const QString e = selfEmail().value_or(QString());
  if (!e.isEmpty()) body["email"] = u8(e);
  if (open) body["open"] = true;
  QPointer<ChatService> self(this);
  bool ok = false;
  try {
    co_await threadCall(id, QStringLiteral("POST"), QStringLiteral("/read?id=") + id, body, 10);
    ok = true;
  } catch (const std::exception&) {
  }
  if (!self) co_return;
  if (!ok) {
    // Forgets the count, which lets the next reportRead queue this thread again.
    readReports_.erase(id);
    co_return;
  }
  // Raised only, because a poll may have brought a higher mark during the call. The thread is
  // looked up again as it may have been replaced or removed.
  if (ChatThread* t = find(id); t && t->readMark < count) t->readMark = count;
}

// ---- sending --------------------------------------------------------------------------------------

QCoro::Task<void> ChatService::send(QString text, QStringList attachments, std::vector<ChatQuote> quotes) {
  text = text.trimmed();
  if (text.isEmpty() && attachments.isEmpty() && quotes.empty()) co_return;
  if (!current()) co_await newThread();
  ChatThread* t = current();
  if (!t) co_return;
  const QString id = t->id;
  const bool room = t->isRoom;
  // The AI is asked for any message with quotes and any chat that is not a room; a plain room
  // message needs the room's assist switch. The count() test keeps the [] from adding an entry.
  bool wantsAi = !quotes.empty() || !room || (aiAssistRooms.count(id) && aiAssistRooms[id]);
  // Returns before anything is added, so no message is stored or sent while the thread is working.
  if (wantsAi && isThreadWorking(id)) co_return;
  bool ticket = false;
  if (wantsAi) {
    // True only if this call set the busy mark, so the end of send() does not clear one set by
    // someone else.
    ticket = busyThreads.insert(id).second;
  }
  notify();
  QPointer<ChatService> self(this);
  const bool binding = isGuestRoom(id);
  const bool mirror = isMirrorOfRoom(*t);
  // The message goes to a host from a client, in a guest room, or with attachments in a mirror of
  // a room; otherwise it is stored here.
  const bool remote = isClient() || binding || (mirror && !attachments.isEmpty());
  std::optional<QString> failure;
  if (remote) {
    QStringList uploaded;
    for (const QString& a : attachments) {
      if (a.startsWith(QLatin1String("vezivodu://"))) {
        uploaded << a;
      } else {
        failure = QStringLiteral("첨부 파일을 호스트에 올리는 기능은 아직 없습니다: ") + a;
      }
    }
    if (!failure) {
      // One id for the echo, the request and the outbox entry, so applyRemoteThread can see that
      // the host already has this message.
      const QString cid = newId();
      const std::optional<QString> sender = room ? selfEmail() : std::nullopt;
      const QString wire = encodeWire(text, quotes, wantsAi);
      ChatMessage echo(ChatRole::user, text, nowSecs());
      echo.attachments = uploaded;
      echo.clientMsgId = cid;
      echo.sender = sender;
      echo.quotes = quotes;
      echo.originVid = room ? selfVid() : 0;
      // Shown before the host answers. t must not be used after the co_await below, because a
      // watch reply can replace the thread meanwhile.
      t->messages.push_back(std::move(echo));
      t->updatedAt = t->humanAt = nowSecs();
      notify();
      json body = {{"text", u8(wire)}, {"client_msg_id", u8(cid)}};
      if (sender) body["sender"] = u8(*sender);
      if (room && selfVid() != 0) body["origin_vid"] = selfVid();
      if (!uploaded.isEmpty()) {
        json a = json::array();
        for (const QString& s : uploaded) a.push_back(u8(s));
        body["attachments"] = a;
      }
      std::optional<json> reply;
      try {
        reply = co_await threadCall(id, QStringLiteral("POST"), QStringLiteral("/message?id=") + id, body);
      } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
      }
      if (!self) co_return;
      if (reply) {
        // On success the host's copy replaces the whole thread, the local echo included.
        if (!applyRemoteThread(*reply, id)) failure = QStringLiteral("호스트가 다른 대화를 돌려보냈습니다");
      } else if (!binding && hostReachable_ == false) {
        // The host is known to be down: the message waits in the outbox.
        if (ChatThread* again = find(id)) {
          for (ChatMessage& m : again->messages) {
            if (m.clientMsgId == cid) m.pending = true;
          }
        }
        OutboxEntry entry;
        entry.threadId = id;
        entry.cid = cid;
        // The wire form, not the typed text, so that a later flush sends exactly what this call
        // would have sent, quotes included.
        entry.text = wire;
        entry.ts = nowSecs();
        entry.atts = uploaded;
        entry.sender = sender;
        outbox_.push_back(std::move(entry));
        saveOutbox();
        // A waiting message is not an error, so no warning is added to the thread.
        failure.reset();
      }
    }
  } else {
    ChatMessage m(ChatRole::user, text, nowSecs());
    m.attachments = attachments;
    if (room) m.sender = selfEmail();
    m.quotes = quotes;
    t->messages.push_back(std::move(m));
    t->humanAt = nowSecs();
    bump(*t);
    persist(*t);
  }
  if (failure) {
    // Looked up by id again, since the thread may have been replaced or deleted during the call.
    if (ChatThread* again = find(id)) {
      again->messages.emplace_back(ChatRole::system, QStringLiteral("⚠️ ") + *failure, nowSecs());
    }
  }
  if (ticket) busyThreads.erase(id);
  notify();
}

}  // namespace torvane::app::chat
