/*
 * Keeps JSON copies of threads in the store's "replicas" folder and carries whole threads between
 * this device and a host. An index in memory holds the message count and seq of each copy; it is
 * filled from the folder, decides whether a new snapshot is written, and names the rooms whose
 * local thread files are set aside as forks, so it has to be loaded before forks are looked for. A
 * stored copy can fill a thread that has no messages, while import and restore take a thread body
 * from their caller and put it into the store. Saving and migrating can outlive this object, so
 * they check a QPointer after waiting, before they touch members again.
 */
#include "app/chat/store/chat_replicas.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "app/chat/host/peer_json.h"
#include "app/chat/store/chat_files.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

std::optional<json> readObject(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = f.readAll();
  // Parsing runs with exceptions off: a cut-off or malformed file gives a discarded value and
  // reads as none, like a file that cannot be opened.
  json j = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key or a value that is not an array counts as 0, so a snapshot without messages cannot
// replace an indexed copy that has some.
int64_t countOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? static_cast<int64_t>(it->size()) : 0;
}

// The copy's id, when it is one this store may name a file after.
std::optional<QString> idOf(const json& j) {
  // The id becomes part of a file name, so any other form is turned away before a path is built
  // from it.
  const auto id = jr::textIf(j, "id");
  if (!id || !isNewIdForm(*id)) return std::nullopt;
  return id;
}

}  // namespace

ChatReplicas::ChatReplicas(ChatService& owner) : svc_(owner) {}

void ChatReplicas::log(const QString& line) const { svc_.log(line); }

// Only memory is emptied; the copies stay on disk, and the index is empty until it is loaded
// again.
void ChatReplicas::clear() {
  _replicaIndex.clear();
  _forkedRooms.clear();
  _migratedToHost = false;
  clearMigrationNotice();
}

void ChatReplicas::clearMigrationNotice() {
  if (_migrationNotice.isEmpty()) return;
  _migrationNotice.clear();
  emit migrationNoticeChanged();
}

std::optional<QString> ChatReplicas::_replicasDir() {
  const auto d = svc_.store().dir();
  if (!d) return std::nullopt;
  const QString dir = joinPath(*d, QStringLiteral("replicas"));
  if (!QDir().mkpath(dir)) return std::nullopt;
  makePrivateDir(dir);
  return dir;
}

// Entries are keyed by the id inside each record, not by the file name. Unreadable files and ids
// of another form are skipped but left in the folder.
void ChatReplicas::_loadReplicaIndex() {
  _replicaIndex.clear();
  const auto dir = _replicasDir();
  if (!dir) return;
  QDir folder(*dir);
  for (const QFileInfo& fi : folder.entryInfoList(QDir::Files)) {
    if (fi.fileName().endsWith(QLatin1String(".tmp"))) {
      QFile::remove(fi.filePath());
      continue;
    }
    if (!fi.fileName().endsWith(QLatin1String(".json"))) continue;
    const auto j = readObject(fi.filePath());
    if (!j) continue;
    const auto id = idOf(*j);
    if (!id) continue;
    _replicaIndex[*id] = ReplicaInfo{countOf(*j, "messages"), jr::numberIf(*j, "seq").value_or(0)};
  }
}

// A snapshot is written only if its seq is higher than the indexed one and it has no fewer
// messages. With 40 messages at seq 12 indexed, seq 12 is dropped silently, seq 13 with 38
// messages is refused with a log line, and seq 13 with 40 is saved.
QCoro::Task<void> ChatReplicas::_saveReplica(json snapshot) {
  const auto id = idOf(snapshot);
  if (!id) co_return;
  const int64_t seq = jr::numberIf(snapshot, "seq").value_or(0);
  const int64_t n = countOf(snapshot, "messages");
  if (auto it = _replicaIndex.find(*id); it != _replicaIndex.end()) {
    if (seq <= it->second.seq) {
      releaseOffLoop(std::move(snapshot));
      co_return;
    }
    if (n < it->second.messages) {
      log(QStringLiteral("§0e 사본 거부: 방 %1 메시지 %2→%3 감소 스냅샷(seq %4) — 사본 유지")
              .arg(*id)
              .arg(it->second.messages)
              .arg(n)
              .arg(seq));
      releaseOffLoop(std::move(snapshot));
      co_return;
    }
  }
  const auto dir = _replicasDir();
  if (!dir) co_return;
  // Approvals are not kept in the copy, so a thread filled from it starts without them.
  snapshot.erase("approvals");
  // Taken before the first wait, because this object may be gone when the write ends; id, seq and
  // n live in the coroutine itself.
  QPointer<ChatReplicas> self(this);
  try {
    // Written out off the loop: a snapshot may be large.
    // Named, not a temporary: GCC 12 mishandles temporaries inside co_await.
    std::function<QByteArray()> dump = [s = std::move(snapshot)] { return QByteArray::fromStdString(s.dump()); };
    QByteArray text = co_await offLoop<QByteArray>(std::move(dump));
    co_await writeFileAtomic(joinPath(*dir, *id + QStringLiteral(".json")), std::move(text));
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("§0e 사본 저장 실패: 방 %1 — %2").arg(*id, errorOf(e)));
    co_return;
  }
  if (!self) co_return;
  // A later save of a higher seq may have come first.
  auto& entry = _replicaIndex[*id];
  // Reached only after the write succeeded: a write that throws leaves the index as it was, so the
  // same seq can be tried again.
  if (seq > entry.seq) entry = ReplicaInfo{n, seq};
}

std::optional<json> ChatReplicas::_readReplica(const QString& id) {
  if (!isNewIdForm(id)) return std::nullopt;
  const auto dir = _replicasDir();
  if (!dir) return std::nullopt;
  return readObject(joinPath(*dir, id + QStringLiteral(".json")));
}

// Fills a thread from its copy only while it is absent or has no messages, and returns true only
// when it did so. Messages already there are never overwritten.
bool ChatReplicas::_seedFromReplica(const QString& id) {
  auto hasMessages = [&] {
    const ChatThread* t = svc_.store().find(id);
    return t && !t->messages.empty();
  };
  if (hasMessages()) return false;
  const auto j = _readReplica(id);
  if (!j || hasMessages()) return false;
  ChatThread fresh;
  try {
    fresh = ChatThread::fromJson(*j);
  } catch (const std::exception&) {
    return false;
  }
  // The record has to carry the id its file was looked up by, otherwise the thread would land
  // under another id.
  if (fresh.messages.empty() || fresh.id != id) return false;
  // The read mark and the guest host fields are runtime values that are never written, so they are
  // carried over here from the thread being replaced and from the room's binding.
  if (const ChatThread* t = svc_.store().find(id)) fresh.readMark = t->readMark;
  if (GuestRoomBinding* b = svc_.rooms().bindingFor(id)) {
    fresh.guestHostVid = b->hostVid;
    fresh.guestHostName = b->hostName;
  }
  const size_t count = fresh.messages.size();
  const int64_t seq = fresh.seq;
  svc_.store().replaceThread(std::make_unique<ChatThread>(std::move(fresh)), kInMemory);
  log(QStringLiteral("§0e 8 방 %1 — 호스트 불달, 사본으로 화면을 채움(메시지 %2, seq %3)").arg(id).arg(count).arg(seq));
  return true;
}

void ChatReplicas::_isolateForkedRooms() {
  if (_replicaIndex.empty()) return;
  const auto dir = svc_.store().threadsDir();
  if (!dir) return;
  const bool client = svc_.store().isClient();
  // Colons go because Windows forbids them in file names. What is left is ten characters of date,
  // a dash and four of time, so 07:08:09 ends as 0708 and the seconds are cut off.
  const QString stamp = QDateTime::currentDateTime()
                            .toString(Qt::ISODate)
                            .remove(QLatin1Char(':'))
                            .remove(QLatin1Char('.'))
                            .replace(QLatin1Char('T'), QLatin1Char('-'))
                            .left(15);
  for (const auto& [id, info] : _replicaIndex) {
    // A client sets aside every room that has a copy; elsewhere only rooms with a guest binding
    // qualify, and the others keep their local file.
    if (!client && !svc_.rooms().bindingFor(id)) continue;
    const QString path = joinPath(*dir, id + QStringLiteral(".json"));
    if (!QFileInfo::exists(path)) continue;
    // The new name no longer ends in ".json", so the migration's scan of this folder passes it
    // over.
    const QString forked = path + QStringLiteral(".fork-") + stamp;
    if (!QFile::rename(path, forked)) {
      log(QStringLiteral("§6bb.2 fork 격리 실패: cannot move %1").arg(path));
      // One failed move ends the whole pass; rooms moved before it stay moved and recorded.
      return;
    }
    _forkedRooms.insert(id);
    log(QStringLiteral("§6bb.2 fork 격리: 방 %1 로컬 원본을 %2 로 옮김 — 화면은 호스트 미러를 쓴다").arg(id, forked));
  }
}

// Sends local threads to the host one at a time and moves each sent file out of the threads
// folder, so a run that stopped halfway continues later with what is left.
QCoro::Task<void> ChatReplicas::_migrateLocalThreadsToHost() {
  if (_migratedToHost || !svc_.store().isClient()) co_return;
  const auto storeDir = svc_.store().dir();
  const auto dir = svc_.store().threadsDir();
  if (!storeDir || !dir) co_return;
  const QString flag = joinPath(*storeDir, QStringLiteral("migrated_to_host.json"));
  if (QFileInfo::exists(flag)) co_return;
  // Set before the first wait so that a second call returns at once while this one is suspended.
  // It is cleared at the end, and from then on the flag file alone tells whether the move is done.
  _migratedToHost = true;
  QPointer<ChatReplicas> self(this);
  QStringList files;
  for (const QFileInfo& fi : QDir(*dir).entryInfoList(QDir::Files, QDir::Name)) {
    if (fi.fileName().endsWith(QLatin1String(".json"))) files << fi.filePath();
  }
  const QString migrated = joinPath(*storeDir, QStringLiteral("chat_threads_migrated"));
  int count = 0;
  bool complete = true;
  for (const QString& path : files) {
    const auto j = readObject(path);
    if (!j) continue;
    // Guide threads and rooms stay on this device, and skipping them does not make the run
    // incomplete.
    if (jr::boolIf(*j, "guide").value_or(false) || jr::boolIf(*j, "room").value_or(false)) continue;
    try {
      co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/import"), *j);
    } catch (const std::exception& e) {
      if (self) log(QStringLiteral("§15 move to host stopped at %1: %2").arg(QFileInfo(path).fileName(), errorOf(e)));
      complete = false;
      break;
    }
    if (!self) co_return;
    QDir().mkpath(migrated);
    // Moved only after the host call returned; if that call throws, the file stays in place for
    // the next attempt.
    QFile::rename(path, joinPath(migrated, QFileInfo(path).fileName()));
    ++count;
  }
  if (!self) co_return;
  _migratedToHost = false;
  // The flag is written even when nothing was sent, so an empty folder is not scanned again; after
  // a failed call it is left out and a later call retries.
  if (complete) {
    ordered_json f;
    f["at"] = nowSecs();
    f["sent"] = count;
    writeFileQuietly(flag, QByteArray::fromStdString(f.dump()));
  }
  // The notice also appears after a run that stopped early, with the number moved so far.
  if (count > 0) {
    const auto host = svc_.store().settings().remoteHostName;
    _migrationNotice = QStringLiteral("이 기기에 있던 대화 %1개를 %2(으)로 옮겼습니다.")
                           .arg(count)
                           .arg(host && !host->isEmpty() ? *host : QStringLiteral("중앙 PC"));
    emit migrationNoticeChanged();
  }
}

// Adds a thread the store does not have. A known id gives false and changes nothing, so sending
// the same thread twice is harmless; a bad id or unreadable record throws before the store is
// touched.
QCoro::Task<bool> ChatReplicas::importThread(json body) {
  if (!idOf(body)) throw std::runtime_error("thread id of a foreign form");
  ChatThread thread = ChatThread::fromJson(body);
  co_await svc_.ensureLoaded();
  if (svc_.store().find(thread.id)) co_return false;
  const QString id = thread.id;
  const int64_t visible = thread.visibleCount();
  svc_.store().addThread(std::make_unique<ChatThread>(std::move(thread)), ThreadWrite{});
  // Everything imported counts as read, so old messages do not show up as new.
  svc_.store().setRead(id, visible);
  co_return true;
}

// Answers "restored" for an unknown id, "kept" when the store's seq is equal or higher, and
// "replaced" otherwise. A copy at seq 25 replaces a thread at seq 20, whose file is renamed to a
// .bak; a copy at seq 18 is kept out.
QCoro::Task<QString> ChatReplicas::restoreThread(json body, QString source) {
  if (!idOf(body)) throw std::runtime_error("thread id of a foreign form");
  ChatThread copy = ChatThread::fromJson(body);
  co_await svc_.ensureLoaded();
  ChatStore& store = svc_.store();
  const QString id = copy.id;
  QString result = QStringLiteral("restored");
  int64_t oldSeq = 0;
  if (const ChatThread* existing = store.find(id)) {
    if (existing->seq >= copy.seq) co_return QStringLiteral("kept");
    oldSeq = existing->seq;
    if (const auto dir = store.threadsDir()) {
      // Pending writes go out first, so the file renamed below holds the latest state of the old
      // thread.
      store.flushWrites();
      const QString path = joinPath(*dir, id + QStringLiteral(".json"));
      if (QFileInfo::exists(path)) QFile::rename(path, path + QStringLiteral(".bak-%1").arg(nowSecs()));
    }
    result = QStringLiteral("replaced");
  }
  QString note = QStringLiteral("📦 사본에서 복구");
  if (!source.isEmpty()) note += QStringLiteral(" (%1)").arg(source);
  // Counted before the note itself is appended: a copy of 30 messages says 30, and the thread then
  // holds 31.
  note += QStringLiteral(" — 메시지 %1개, seq %2").arg(copy.messages.size()).arg(copy.seq);
  if (result == QLatin1String("replaced"))
    note += QStringLiteral(" · 호스트의 더 짧은 기록(seq %1)은 .bak으로 보관").arg(oldSeq);
  copy.messages.emplace_back(ChatRole::system, note, nowSecs());
  const ChatThread& t = store.replaceThread(std::make_unique<ChatThread>(std::move(copy)), kNewRevision);
  // The count comes from the stored thread, since copy has been moved from.
  store.setRead(id, t.visibleCount());
  log(QStringLiteral("§0e 복구: 방 %1 %2 (from %3)").arg(id, result, source));
  co_return result;
}

// Fills in missing host details of rooms that have no guest binding. A room with hostVid 0 gets
// this device's vid and name, one that already has this vid but no name gets the name alone, and
// one with another host's vid is left as it is.
QCoro::Task<void> ChatReplicas::_backfillRoomHostVid() {
  const int64_t vid = svc_.selfVid();
  if (vid == 0) co_return;
  const QString name = svc_.selfDeviceName();
  for (const ChatThread* t : svc_.store().roomThreads()) {
    if (svc_.rooms().bindingFor(t->id)) continue;
    const QString id = t->id;
    if (t->hostVid == vid && t->hostName.isEmpty() && !name.isEmpty()) {
      svc_.store().setHost(id, std::nullopt, name);
    } else if (t->hostVid == 0) {
      svc_.store().setHost(id, vid, name);

      log(QStringLiteral("§6bb.1 backfill: room %1 hostVid=%2").arg(id).arg(vid));
    }
  }
  co_return;
}

}  // namespace torvane::app::chat
