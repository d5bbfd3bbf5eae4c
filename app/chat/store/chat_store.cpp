/*
 * Keeps one account's chat threads, read positions and settings in memory and mirrors them to JSON
 * files in that account's folder, or in the member folder for a guest. Loading reads each thread
 * file's fields, leaves the messages on disk until first use, then matches read positions to the
 * threads. An edit raises the revision, saves, and signals last. Large or already queued files go
 * through a background writer, which loading flushes first. On a client of another host, creating,
 * renaming and deleting are sent to that host. Pending read positions must be stored before the
 * account id changes, since file paths are built from it.
 */
#include "app/chat/store/chat_store.h"

#include <utility>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <coroutine>

#include "app/chat/store/chat_files.h"
#include "app/chat/chat_service.h"
#include "app/chat/store/thread_file_scan.h"
#include "app/core/i18n.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {
// The thread whose change is being made: it is named once when the change ends, not by the read
// marks it moves meanwhile.
thread_local const ChatThread* namedLater = nullptr;


std::string u8(const QString& s) { return s.toStdString(); }
// Percent-encoding keeps characters such as & or = in an id from being taken as part of the query
// string.
QString queryValue(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }
QString qs(const std::string& s) { return QString::fromStdString(s); }
QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

// An unopenable file gives nullopt, while an empty file gives an empty array, so callers can tell
// the two apart.
std::optional<QByteArray> readWhole(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// Named rooms say so in their first message instead of the guide's last paragraph.
QString namedRoomLine(int lang) {
  // The numbers are those langIndex() yields, so the cases must stay in step with the order of the
  // language enum. A value outside 1 to 4 gets the Korean text.
  switch (lang) {
    case 1:
      return QString::fromUtf8(
          "The name is set — the working folder was created with the same name. Go ahead and start.");
    case 2: return QString::fromUtf8("名称已确定 — 工作文件夹也已用同名创建。可以直接开始。");
    case 3: return QString::fromUtf8("名稱已確定 — 工作資料夾也已用同名建立。可以直接開始。");
    case 4:
      return QString::fromUtf8("名前は決まっています — 作業フォルダも同じ名前で作成済みです。そのまま始めてください。");
    default:
      return QString::fromUtf8("이름은 이미 정해졌어요 — 작업 폴더도 같은 이름으로 만들어 뒀습니다. 바로 시작하세요.");
  }
}

int langIndex() { return static_cast<int>(i18n::currentLang()); }

}  // namespace

ChatStore::ChatStore(ChatService& owner) : svc_(owner), env_(owner.env()) {
  // Each start() on a running single-shot timer begins the 300 ms again, so a burst of read marks
  // ends in one save, 300 ms after the last of them.
  readSaveTimer_.setSingleShot(true);
  readSaveTimer_.setInterval(300);
  connect(&readSaveTimer_, &QTimer::timeout, this, [this] { saveReadStates(); });
  connect(&busy_, &BusyMarks::changed, this, &ChatStore::busyChanged);
  // Read positions of the last burst and the files still with the writer reach the disk before
  // the app ends.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // The order matters: saveReadStates() merely queues its bytes with the writer, and the flush
    // then waits for them along with the other queued files.
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      if (readSaveTimer_.isActive()) saveReadStates();
      writer_.flush();
    });
  }
}

ChatStore::~ChatStore() { writer_.flush(); }

void ChatStore::log(const QString& line) const { svc_.log(line); }
std::optional<QString> ChatStore::selfEmail() const { return svc_.selfEmail(); }
int64_t ChatStore::selfVid() const { return svc_.selfVid(); }
QString ChatStore::selfDeviceName() const { return svc_.selfDeviceName(); }
bool ChatStore::guestMode() const { return svc_.guestMode(); }

QVariant ChatStore::accountIdValue() const {
  return accountId_ ? QVariant::fromValue(static_cast<qlonglong>(*accountId_)) : QVariant();
}

// The change is made on a copy and compared with the current settings, so a call that alters
// nothing sends no signal. Nothing is written to disk here; that takes saveConfig().
void ChatStore::changeSettings(const std::function<void(ChatSettings&)>& change) {
  ChatSettings next = settings_;
  change(next);
  if (next == settings_) return;
  settings_ = std::move(next);
  emit settingsChanged();
}

void ChatStore::setCurrentId(std::optional<QString> id) {
  if (currentId_ == id) return;
  currentId_ = std::move(id);
  emit currentChanged();
}

// Adds to memory without saving. The returned reference survives later additions because the list
// holds pointers and the thread itself does not move; it ends when the thread is erased or
// replaced.
const ChatThread& ChatStore::addThread(std::unique_ptr<ChatThread> t) {
  threads_.push_back(std::move(t));
  notifyList();
  return *threads_.back();
}

// Stricter than the plain guestHostVid tests elsewhere: a value that is present but 0 does not
// count as a guest room here.
bool ChatStore::isGuestRoom(const QString& id) const {
  const ChatThread* t = find(id);
  return t && t->guestHostVid.has_value() && *t->guestHostVid != 0;
}

// Marks what is visible now as read, replacing an earlier state for the same id, readers' own
// positions included.
void ChatStore::startReadState(const ChatThread& t) {
  ReadState s;
  s.count = t.visibleCount();
  s.ts = nowSecs();
  readStates_[t.id] = s;
  scheduleReadSave();
}

// Rooms keep a position per reader, so the email matters there; for other threads it is ignored. A
// thread with no state counts as wholly unread, with 0.
int64_t ChatStore::readCountOf(const ChatThread& t, const std::optional<QString>& email) const {
  auto it = readStates_.find(t.id);
  if (it == readStates_.end()) return 0;
  return it->second.readFor(t.isRoom ? email : std::nullopt);
}

int64_t ChatStore::readCountOfId(const QString& id, const std::optional<QString>& email) const {
  const ChatThread* t = find(id);
  return t ? readCountOf(*t, email) : 0;
}

// ---- store folder and files -----------------------------------------------------------------

std::optional<QString> ChatStore::dir() {
  // The folder is worked out again on each call from the guest mode, member folder and account id
  // of that moment, and is created if absent. Callers must handle nullopt, which means there is no
  // place to store anything.
  const auto support = env_.files().supportDir();
  if (guestMode() && svc_.memberDir() && !svc_.memberDir()->isEmpty()) {
    // A guest store lives in its member folder; an older one in the support folder moves there.
    const QString d = MemberFolder::chatDirFor(*svc_.memberDir());
    // This test has to come before mkpath below: once the folder exists, the older store is no
    // longer looked for.
    if (!QFileInfo(d).isDir() && support && accountId_) {
      svc_.publicHostSide().migrateGuestChat(joinPath(joinPath(*support, QStringLiteral("chat")),
                                                      QString::number(*accountId_)),
                                             d);
    }
    if (!QDir().mkpath(d)) return std::nullopt;
    makePrivateDir(d);
    storePath_ = d;
    return d;
  }
  if (!support || support->isEmpty()) return std::nullopt;
  const QString chat = joinPath(*support, QStringLiteral("chat"));
  // Account 42 gets chat/42; with no account bound, the store is chat/anon.
  const QString d = joinPath(chat, accountId_ ? QString::number(*accountId_) : QStringLiteral("anon"));
  if (!QDir().mkpath(d)) return std::nullopt;
  // The store is the user's alone.
  makePrivateDir(chat);
  makePrivateDir(d);
  storePath_ = d;
  return d;
}

// Gives the path without creating the folder; persist() makes it before the first write.
std::optional<QString> ChatStore::threadsDir() {
  const auto d = dir();
  if (!d) return std::nullopt;
  return joinPath(*d, QStringLiteral("chat_threads"));
}

// Moves the files of a store that had no account folders into the folder of the given account. The
// marker file makes this happen for one account alone: later calls return at once, whichever id
// they bring.
void ChatStore::migrateLegacyIfNeeded(int64_t accountId) {
  const auto support = env_.files().supportDir();
  if (!support || support->isEmpty()) return;
  const QString chatDir = joinPath(*support, QStringLiteral("chat"));
  const QString marker = joinPath(chatDir, QStringLiteral(".migrated"));
  if (QFileInfo::exists(marker)) return;
  const QString acct = joinPath(chatDir, QString::number(accountId));
  QDir().mkpath(acct);
  for (const char* name : {"chat_config.json", "chat_outbox.json", "room_invites.json"}) {
    const QString from = joinPath(*support, QString::fromLatin1(name));
    const QString to = joinPath(acct, QString::fromLatin1(name));
    if (!QFileInfo::exists(from)) continue;
    // A rename can fail, for instance across volumes, so a copy is tried next and the source is
    // removed once that copy succeeded. Neither call overwrites an existing target, so a file
    // already in the account folder wins and the old one stays put.
    if (QFile::rename(from, to)) continue;
    if (QFile::copy(from, to)) QFile::remove(from);
  }
  const QString oldThreads = joinPath(*support, QStringLiteral("chat_threads"));
  if (QFileInfo(oldThreads).isDir()) QDir().rename(oldThreads, joinPath(acct, QStringLiteral("chat_threads")));
  QDir().mkpath(chatDir);
  // Written last, so a run cut short before this point is taken up again at the next start.
  writeFileQuietly(marker, QByteArray());
}

void ChatStore::loadConfig() {
  const auto d = dir();
  if (!d) return;
  const QString path = joinPath(*d, QStringLiteral("chat_config.json"));
  // A save may still be queued. Without the flush, the older file would be read and its values
  // would replace newer ones.
  writer_.flush(path);
  if (!QFileInfo::exists(path)) return;
  ChatSettings next = settings_;
  // A failure part-way keeps what was read so far.
  struct Apply {
    // The destructor runs on each way out from here on, early returns and exceptions included. It
    // must be declared after next, so that it is destroyed first and still finds next alive.
    // Fields not reached before a failure keep their current values.
    ChatStore& store;
    ChatSettings& next;
    ~Apply() {
      store.changeSettings([this](ChatSettings& s) { s = next; });
    }
  } apply{*this, next};
  try {
    const auto bytes = readWhole(path);
    if (!bytes) return;
    const json j = json::parse(bytes->toStdString());
    if (!j.is_object()) return;
    next.remoteHost = jr::optText(j, "remoteHost");
    next.remoteHostVid = jr::optInt(j, "remoteHostVid");
    next.remoteHostName = jr::optText(j, "remoteHostName");
    next.borrowedEngine = jr::boolOr(j, "borrowedEngine", false);
    next.hostServing = jr::boolOr(j, "hostServing", false);
    next.publicHost = jr::boolOr(j, "publicHost", false);
    next.publicHostAllowExec = jr::boolOr(j, "publicHostAllowExec", false);
    next.hostPickedBy = jr::optText(j, "hostPickedBy");
    next.roomBotRooms.clear();
    for (const QString& r : jr::texts(j, "roomBotRooms")) next.roomBotRooms.insert(r);
    next.aiAssistRooms.clear();
    if (auto it = j.find("aiAssistRooms"); it != j.end() && it->is_object()) {
      // A value that is not a boolean is read as false; the room keeps its entry.
      for (const auto& [k, v] : it->items()) next.aiAssistRooms[qs(k)] = v.is_boolean() && v.get<bool>();
    }
    next.aiCoopRooms.clear();
    if (auto it = j.find("aiCoopRooms"); it != j.end() && it->is_object()) {
      // A value that is not a string is kept as its JSON text, so true becomes the string "true".
      for (const auto& [k, v] : it->items())
        next.aiCoopRooms[qs(k)] = v.is_string() ? qs(v.get<std::string>()) : qs(v.dump());
    }
    next.aiEngine = engineIdFor(jr::textOr(j, "aiEngine"));
    next.customAiCommand = jr::textOr(j, "customAiCommand");
    // The other fields fall back to a default when their key is missing; this one keeps its
    // current value.
    if (const auto v = jr::optNumber(j, "lastBotVid")) next.lastBotVid = *v;
  } catch (const std::exception& e) {
    log(QStringLiteral("chat_config.json unreadable: ") + QString::fromUtf8(e.what()));
  }
}

void ChatStore::saveConfig() {
  const auto d = dir();
  if (!d) return;
  ordered_json j;
  // Unset values are written as null rather than left out, so the file has the same keys each
  // time.
  auto opt = [](const std::optional<QString>& v) { return v ? ordered_json(u8(*v)) : ordered_json(nullptr); };
  j["remoteHost"] = opt(settings_.remoteHost);
  j["remoteHostVid"] = settings_.remoteHostVid ? ordered_json(*settings_.remoteHostVid) : ordered_json(nullptr);
  j["remoteHostName"] = opt(settings_.remoteHostName);
  j["borrowedEngine"] = settings_.borrowedEngine;
  j["hostServing"] = settings_.hostServing;
  j["publicHost"] = settings_.publicHost;
  j["publicHostAllowExec"] = settings_.publicHostAllowExec;
  j["hostPickedBy"] = opt(settings_.hostPickedBy);
  ordered_json rooms = ordered_json::array();
  for (const QString& r : settings_.roomBotRooms) rooms.push_back(u8(r));
  j["roomBotRooms"] = rooms;
  ordered_json assist = ordered_json::object();
  for (const auto& [k, v] : settings_.aiAssistRooms) assist[u8(k)] = v;
  j["aiAssistRooms"] = assist;
  ordered_json coop = ordered_json::object();
  for (const auto& [k, v] : settings_.aiCoopRooms) coop[u8(k)] = u8(v);
  j["aiCoopRooms"] = coop;
  // The engine id passes through engineIdFor() on saving as well as on loading, so both sides hold
  // the same form.
  j["aiEngine"] = u8(engineIdFor(settings_.aiEngine));
  j["customAiCommand"] = u8(settings_.customAiCommand);
  j["lastBotVid"] = settings_.lastBotVid;
  // The writer's thread waits for the disk, not the UI loop.
  writer_.writeBytes(joinPath(*d, QStringLiteral("chat_config.json")), QByteArray::fromStdString(j.dump()));
}

void ChatStore::persist(const ChatThread& t, bool offLoop) {
  // The id becomes the file name, and loadLocalThreads() skips names that fail this same test, so
  // such a file would not be loaded again. The log takes at most 64 characters of the id.
  if (!isStoredIdForm(t.id)) {
    log(QStringLiteral("chat: thread not saved, id of a foreign form: %1").arg(t.id.left(64)));
    return;
  }
  const auto d = threadsDir();
  if (!d || !QDir().mkpath(*d)) return;
  makePrivateDir(*d);
  svc_.host().dropWireCopy(t.id);
  const QString path = joinPath(*d, t.id + QStringLiteral(".json"));
  // The existing file is left alone here rather than overwritten by a thread whose messages could
  // not be loaded.
  if (t.messages.unreadable()) {
    log(QStringLiteral("chat: thread %1 not saved, its stored messages could not be read").arg(t.id));
    return;
  }
  // A large thread is serialised and written off the UI loop; a path with a write still queued
  // goes the same way, so its writes keep their order.
  if (offLoop || t.textChars() >= threadWriteOffLoopChars || !writer_.idle(path)) {
    // The writer takes over from here, so returning does not mean that the file is on disk. Code
    // that needs that awaits threadOnDisk().
    writer_.write(path, t);
    return;
  }
  // Reading deferred messages can still fail at this point, in which case there are no bytes and
  // the file stays as it was.
  if (const auto bytes = t.fileBytes()) {
    writeFileQuietly(path, *bytes);
  } else {
    log(QStringLiteral("chat: thread %1 not saved, its stored messages could not be read").arg(t.id));
  }
}

// Completes once no write of this thread is pending. An id that persist() would refuse has no file
// to wait for and returns at once. The id is taken by value because the coroutine may outlive the
// caller's string.
QCoro::Task<void> ChatStore::threadOnDisk(QString id) {
  const auto d = threadsDir();
  if (!d || !isStoredIdForm(id)) co_return;
  co_await fileOnDisk(joinPath(*d, id + QStringLiteral(".json")));
}

QCoro::Task<void> ChatStore::configOnDisk() {
  const auto d = dir();
  if (!d) co_return;
  co_await fileOnDisk(joinPath(*d, QStringLiteral("chat_config.json")));
}

// Suspends until the writer reports the path as done. The writer's callback posts to this object's
// event loop, and that posted step resumes the coroutine, so the code after the await runs on the
// store's thread and not on the writer's.
QCoro::Task<void> ChatStore::fileOnDisk(QString path) {
  if (writer_.idle(path)) co_return;
  // Resumed from this loop once the writer's thread is done with the file.
  struct Wait {
    bool done = false;
    std::coroutine_handle<> waiting;
  };
  auto wait = std::make_shared<Wait>();
  // The callback holds a weak pointer while the coroutine's frame holds the strong one. If the
  // coroutine is destroyed while waiting, lock() fails and no dead handle is resumed.
  writer_.whenWritten(path, [this, w = std::weak_ptr<Wait>(wait)] {
    QMetaObject::invokeMethod(
        this,
        [w] {
          if (auto s = w.lock()) {
            s->done = true;
            // The handle is cleared before resuming, since resuming may run the coroutine to its
            // end and destroy its frame. The local s keeps the Wait object alive through that.
            if (s->waiting) std::exchange(s->waiting, {}).resume();
          }
        },
        Qt::QueuedConnection);
  });
  struct Awaiter {
    std::shared_ptr<Wait> wait;
    // When the posted step has already run there will be no second one, so the coroutine must not
    // suspend.
    bool await_ready() const noexcept { return wait->done; }
    void await_suspend(std::coroutine_handle<> h) { wait->waiting = h; }
    void await_resume() const noexcept {}
  };
  co_await Awaiter{wait};
}

// Appends what it finds to the list without clearing it, so a second call with no clearInMemory()
// between would add each thread twice. beginLoad() lets callers guard against that.
void ChatStore::loadLocalThreads() {
  const auto d = threadsDir();
  if (!d) return;
  writer_.flush();
  QDir folder(*d);
  if (!folder.exists()) return;
  const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& fi : entries) {
    const QString name = fi.fileName();
    if (!name.endsWith(QLatin1String(".json")) || !fi.isFile()) continue;
    // Drops the five characters of ".json": "abc.json" gives the id "abc".
    const QString id = name.chopped(5);
    if (!isStoredIdForm(id)) continue;
    const auto bytes = readWhole(fi.filePath());
    // A file that cannot be read or parsed is left out, and the rest of the folder still loads.
    if (!bytes) continue;
    try {
      // The thread's fields now, its messages when they are first used.
      ThreadFileScan scan = scanThreadFile(std::string_view(bytes->constData(), static_cast<size_t>(bytes->size())));
      auto t = std::make_unique<ChatThread>(ChatThread::fromJson(scan.fields));
      // The file name is the id; a thread naming another would be saved elsewhere.
      if (t->id != id) continue;
      // The summary keeps the count and the path from which the messages are read later. A thread
      // with no messages needs no such link and stays plainly empty.
      if (scan.summary.count > 0) {
        scan.summary.path = fi.filePath();
        t->messages.setStored(std::make_shared<const StoredMessages>(std::move(scan.summary)));
      }
      threads_.push_back(std::move(t));
    } catch (const std::exception& e) {
      log(QStringLiteral("thread file unreadable, left out: %1 (%2)").arg(fi.filePath(), QString::fromUtf8(e.what())));
    }
  }
  // Has to follow the loop, because it sets marks on the loaded threads and makes states for those
  // without one.
  loadReadStates();
}

// Rebuilds the read states from disk and copies the reader's own position into each loaded thread.
// A missing file leaves no states; an unreadable one keeps the entries parsed before the failure.
// Threads without an entry then get a fresh one below.
void ChatStore::loadReadStates() {
  readStates_.clear();
  const auto d = dir();
  if (d) {
    const QString path = joinPath(*d, QStringLiteral("chat_read_state.json"));
    writer_.flush(path);
    if (const auto bytes = readWhole(path)) {
      try {
        const json j = json::parse(bytes->toStdString());
        for (const auto& [k, v] : j.items()) readStates_[qs(k)] = ReadState::fromJson(v);
      } catch (const std::exception& e) {
        log(QStringLiteral("chat_read_state.json unreadable, read marks start over: ") + QString::fromUtf8(e.what()));
      }
    }
  }
  const auto email = selfEmail();
  const bool knownEmail = email && !email->isEmpty();
  bool created = false;
  for (const auto& t : threads_) {
    auto it = readStates_.find(t->id);
    if (it == readStates_.end()) {
      // A thread without a stored position counts as read up to now: with 12 visible messages its
      // count becomes 12, so old history does not show up as unread.
      ReadState s;
      s.count = t->visibleCount();
      s.ts = nowSecs();
      // A room counts by reader: the signed-in reader gets an entry too, or the next load would
      // show the whole room as unread.
      if (t->isRoom && knownEmail) s.byEmail[*email] = s.count;
      readStates_[t->id] = s;
      created = true;
      t->readMark = s.count;
      t->seenCount = 0;
      continue;
    }
    // In a room the signed-in reader's position applies. With no known email, or outside rooms,
    // the shared count does.
    t->readMark = (t->isRoom && knownEmail) ? it->second.readFor(email) : it->second.count;
    t->seenCount = 0;
  }
  if (created) scheduleReadSave();
}

void ChatStore::scheduleReadSave() { readSaveTimer_.start(); }

void ChatStore::saveReadStates() {
  // Callers may come here directly while the timer runs; stopping it avoids a second save of the
  // same states.
  readSaveTimer_.stop();
  const auto d = dir();
  if (!d) return;
  ordered_json j = ordered_json::object();
  for (const auto& [id, s] : readStates_) j[u8(id)] = s.toJson();
  writer_.writeBytes(joinPath(*d, QStringLiteral("chat_read_state.json")), QByteArray::fromStdString(j.dump()));
}

// Records how far a reader has come and returns true when the stored position moved. A negative
// count or an unknown thread is refused before a state can be created for it. The open flag also
// clears the mark for an unseen AI answer, even when the position itself does not move.
bool ChatStore::setRead(const QString& threadId, int64_t count, const std::optional<QString>& email, bool open) {
  ChatThread* t = findMutable(threadId);
  if (count < 0 || !t) return false;
  const auto changed = [&] {
    // While this thread is inside a larger change, its threadChanged is left to the end of that
    // change; the general notify() still goes out.
    if (namedLater != t) emit threadChanged(threadId);
    notify();
  };
  if (open && t->aiUnseen) {
    t->aiUnseen = false;
    changed();
  }
  ReadState& s = readStates_[threadId];
  if (!s.advance(count, t->isRoom ? email : std::nullopt, nowSecs())) return false;
  scheduleReadSave();
  // In a room, another reader's position is stored and saved, but it must not move readMark, which
  // stands for the signed-in reader on this device.
  if (t->isRoom && email.value_or(QString()) != selfEmail().value_or(QString())) return true;
  // The mark never goes back here: at readMark 8, a count of 5 leaves it at 8.
  if (t->readMark < count) {
    t->readMark = count;
    changed();
  }
  return true;
}

// Takes a const pointer, or null, and looks the thread up again by id to get the one it may
// change. A thread that is not in the list is ignored.
void ChatStore::markSeen(const ChatThread* seen) {
  ChatThread* t = seen ? findMutable(seen->id) : nullptr;
  if (!t) return;
  const int64_t seenBefore = t->seenCount;
  if (t->markRead() != seenBefore && namedLater != t) emit threadChanged(t->id);
  // Positions of threads held here are recorded locally. For a client or a guest room the host
  // keeps them, so they are reported there instead.
  if (!isClient() && !t->guestHostVid) {
    setRead(t->id, t->readCount(), selfEmail());
  } else {
    svc_.client().reportRead(*t);
  }
}

bool ChatStore::isThreadWorking(const QString& threadId) const {
  if (isThreadBusy(threadId)) return true;
  return svc_.ai() && !svc_.ai()->aiLiveIn(threadId).empty();
}

// Marks the open thread as seen after a change, except while work goes on in it or when its last
// visible message is the assistant's. That last case leaves an answer to be marked by an explicit
// markSeen().
void ChatStore::autoMarkSeen(const ChatThread& t) {
  if (!currentId_ || *currentId_ != t.id) return;
  if (isThreadWorking(t.id) || t.lastVisibleIsAssistant()) return;
  markSeen(&t);
}

// Raises the revision and the time, then tells the host's watchers, but sends no threadChanged for
// this thread. The caller does that once its save is done.
void ChatStore::bumpQuietly(ChatThread& t) {
  t.seq += 1;
  t.updatedAt = nowSecs();
  {
    // The previous value is put back afterwards, not null, so a change nested in another leaves
    // the outer thread's signal held back as before.
    const ChatThread* const outer = std::exchange(namedLater, &t);
    autoMarkSeen(t);
    namedLater = outer;
  }
  if (!t.lastVisibleIsAssistant()) t.aiUnseen = false;
  const QString id = t.id;
  svc_.host().notifyWatchers(id);
}

void ChatStore::commitEdit(ChatThread& t, ThreadWrite how) {
  // The id is copied: a listener may replace the thread.
  const QString id = t.id;
  // Bumping comes before saving so that the file carries the new revision and time. The signals
  // come last, when memory and the handed-over copy agree.
  if (how.bump) bumpQuietly(t);
  if (how.save) persist(t, how.offLoop);
  emit threadChanged(id);
  notify();
}

// Runs the change over the threads in display order and returns how many reported true.
int ChatStore::editEach(const std::function<bool(ChatThread&)>& change, ThreadWrite how) {
  QStringList changed;
  for (ChatThread* t : displayOrder()) {
    if (!change(*t)) continue;
    if (how.bump) bumpQuietly(*t);
    if (how.save) persist(*t, how.offLoop);
    changed << t->id;
  }
  // The signals wait until the loop is over, and go by id: the loop walks raw pointers, which
  // would dangle if a listener replaced a thread.
  for (const QString& id : changed) emit threadChanged(id);
  if (!changed.isEmpty()) notify();
  return static_cast<int>(changed.size());
}

const ChatThread& ChatStore::addThread(std::unique_ptr<ChatThread> t, ThreadWrite how) {
  // The thread is not in the list yet, and markSeen() looks it up by id, so this bump does not
  // mark a new thread as read even when it is already the current one.
  if (how.bump) bumpQuietly(*t);
  if (how.save) persist(*t, how.offLoop);
  threads_.push_back(std::move(t));
  const ChatThread& added = *threads_.back();
  notifyList();
  return added;
}

// Drops the thread with the same id, if there is one, and puts the new one in its place. Pointers
// and references to the old thread are dead afterwards.
const ChatThread& ChatStore::replaceThread(std::unique_ptr<ChatThread> t, ThreadWrite how) {
  const QString id = t->id;
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [&](const auto& p) { return p->id == id; }),
                 threads_.end());
  threads_.push_back(std::move(t));
  ChatThread& placed = *threads_.back();
  // Here the bump follows the insertion, so the automatic read mark finds the new thread if it is
  // the open one.
  if (how.bump) bumpQuietly(placed);
  if (how.save) persist(placed, how.offLoop);
  emit threadChanged(id);
  notifyList();
  return placed;
}

// Drops threads from memory alone: their files and read states stay. The return value is the
// number dropped, and listeners hear nothing when it is 0.
int ChatStore::forgetThreads(const std::function<bool(const ChatThread&)>& gone) {
  const size_t before = threads_.size();
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [&](const auto& t) { return gone(*t); }),
                 threads_.end());
  const int dropped = static_cast<int>(before - threads_.size());
  if (dropped > 0) notifyList();
  return dropped;
}

bool ChatStore::toggleHighlight(const QString& threadId, int index, const QString& phrase) {
  const ChatThread* held = find(threadId);
  // The index is checked before the edit starts, since the lambda uses it on the message list
  // without a further check.
  if (!held || index < 0 || static_cast<size_t>(index) >= held->messages.size()) return false;
  return edit(threadId, [&](ChatThread& t) {
    const QString p = phrase.trimmed();
    if (p.isEmpty()) return false;
    ChatMessage& m = t.messages[static_cast<size_t>(index)];
    // The trimmed phrase is compared, so " plan " and "plan" switch the same highlight on and off.
    if (m.highlights.contains(p)) {
      m.highlights.removeAll(p);
    } else {
      m.highlights << p;
    }
    return true;
  });
}

void ChatStore::clearInMemory() {
  // Read positions of the last burst still belong to the old store.
  if (readSaveTimer_.isActive()) saveReadStates();
  threads_.clear();
  svc_.host().dropWireCopies();
  setCurrentId(std::nullopt);
  readStates_.clear();
  readSaveTimer_.stop();
  busy_.stopAll();
  // Goes back to default settings in memory without writing them, so the stored chat_config.json
  // keeps its values.
  changeSettings([](ChatSettings& s) { s = ChatSettings(); });
  if (!composerQuotes_.empty()) {
    composerQuotes_.clear();
    emit composerQuotesChanged();
  }
  loaded_ = false;
  notifyList();
}

// The order is binding: clearInMemory() may still save read positions, and dir() builds their path
// from accountId_. Setting the new id first would put them in the new account's folder.
void ChatStore::rebind(std::optional<int64_t> accountId) {
  clearInMemory();
  accountId_ = accountId;
  loaded_ = false;
  emit accountChanged();
}

// Returns true once per binding, so a caller can load on true and skip on false; clearInMemory()
// and rebind() open it again.
bool ChatStore::beginLoad() {
  if (loaded_) return false;
  loaded_ = true;
  emit accountChanged();
  return true;
}

// ---- threads --------------------------------------------------------------------------------

std::vector<ChatThread*> ChatStore::displayOrder() const {
  std::vector<ChatThread*> out;
  out.reserve(threads_.size());
  for (const auto& t : threads_) out.push_back(t.get());
  // The last human activity decides, and the update time steps in only where none is known. A
  // thread with humanAt 100 and updatedAt 900 sorts by 100, below one with humanAt 0 and updatedAt
  // 500. Ties keep the stored order.
  auto key = [](const ChatThread* t) { return t->humanAt >= 1 ? t->humanAt : t->updatedAt; };
  std::stable_sort(out.begin(), out.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  return out;
}
std::vector<const ChatThread*> ChatStore::threads() const {
  const std::vector<ChatThread*> order = displayOrder();
  return {order.begin(), order.end()};
}
// Stored order, without the sorting that threads() does.
std::vector<const ChatThread*> ChatStore::storedThreads() const {
  std::vector<const ChatThread*> out;
  out.reserve(threads_.size());
  for (const auto& t : threads_) out.push_back(t.get());
  return out;
}
std::vector<const ChatThread*> ChatStore::roomThreads() const {
  std::vector<const ChatThread*> out;
  for (const ChatThread* t : threads()) {
    if (t->isRoom) out.push_back(t);
  }
  return out;
}
std::vector<const ChatThread*> ChatStore::chatThreads() const {
  std::vector<const ChatThread*> out;
  for (const ChatThread* t : threads()) {
    if (!t->isRoom) out.push_back(t);
  }
  return out;
}
// A linear search that hands out a mutable pointer from a const method. The pointer is good until
// the thread is erased or replaced, so look it up again after a co_await.
ChatThread* ChatStore::findMutable(const QString& id) const {
  for (const auto& t : threads_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}
const ChatThread* ChatStore::find(const QString& id) const { return findMutable(id); }
const ChatThread* ChatStore::current() const { return currentId_ ? find(*currentId_) : nullptr; }
const ChatThread* ChatStore::currentRoom() const {
  const ChatThread* c = current();
  return c && c->isRoom ? c : nullptr;
}
void ChatStore::selectThread(const QString& id) {
  // The thread being left is marked first, while current() still names it.
  markSeen(current());
  setCurrentId(id);
  // An id with no thread here is selected all the same; on a client its content may yet come from
  // the fetch below.
  if (ChatThread* t = findMutable(id)) {
    t->aiUnseen = false;
    t->aiDone = false;
    if (isClient() || t->guestHostVid) svc_.client().noteOpened(id);
    // Holds back the signal from the read mark, as notifyThread() below announces the thread once
    // for the whole selection.
    const ChatThread* const outer = std::exchange(namedLater, t);
    markSeen(t);
    namedLater = outer;
    notifyThread(id);
  } else {
    notify();
  }
  if (isClient() || isGuestRoom(id)) {
    svc_.detach(svc_.client().fetchRemoteThread(id), QStringLiteral("selectThread"));
    svc_.client().startWatch();
  }
}
// Returns a copy of the full message list, which makes a thread with deferred messages read them
// from disk.
std::vector<ChatMessage> ChatStore::messages() const {
  const ChatThread* c = current();
  return c ? c->messages.all() : std::vector<ChatMessage>{};
}
std::vector<ChatQuote> ChatStore::composerQuotes(const std::optional<QString>& threadId) const {
  if (!threadId) return {};
  auto it = composerQuotes_.find(*threadId);
  return it == composerQuotes_.end() ? std::vector<ChatQuote>{} : it->second;
}
void ChatStore::addComposerQuote(const QString& threadId, ChatQuote q) {
  if (q.text.trimmed().isEmpty()) return;
  auto& list = composerQuotes_[threadId];
  // The same text from the same speaker is taken once; the same words from another speaker are a
  // separate quote.
  for (const ChatQuote& have : list) {
    if (have.speaker == q.speaker && have.text == q.text) return;
  }
  list.push_back(std::move(q));
  emit composerQuotesChanged();
}
void ChatStore::removeComposerQuote(const QString& threadId, int index) {
  auto it = composerQuotes_.find(threadId);
  if (it == composerQuotes_.end() || index < 0 || index >= static_cast<int>(it->second.size())) return;
  it->second.erase(it->second.begin() + index);
  // An emptied list is removed from the map, so the emptiness test in clearInMemory() truly means
  // that no quotes are left.
  if (it->second.empty()) composerQuotes_.erase(it);
  emit composerQuotesChanged();
}
void ChatStore::clearComposerQuotes(const QString& threadId) {
  auto it = composerQuotes_.find(threadId);
  if (it == composerQuotes_.end() || it->second.empty()) return;
  composerQuotes_.erase(it);
  emit composerQuotesChanged();
}

QCoro::Task<void> ChatStore::newThread() {
  markSeen(current());
  if (!isClient()) {
    auto t = std::make_unique<ChatThread>(newId(), kUntitledThreadTitle, nowSecs(), std::vector<ChatMessage>{});
    ChatMessage greeting(ChatRole::assistant, greetingText(langIndex()), nowSecs());
    greeting.kind = QStringLiteral("chat_intro");
    t->messages.push_back(std::move(greeting));
    // The id is read before t is moved away in the next call.
    setCurrentId(t->id);
    addThread(std::move(t), ThreadWrite{});
    co_return;
  }
  co_await newOnHost(std::nullopt);
}

QCoro::Task<void> ChatStore::newOnHost(std::optional<json> body) {
  // The AI host holds the thread; the list and the new thread come from it. Failures are swallowed.
  try {
    // The list is fetched before the new thread is selected, and its messages after that. An
    // answer without an id leaves the selection as it was.
    const json r = co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/new"), body);
    co_await svc_.client().fetchRemoteList();
    if (const auto id = jr::textIf(r, "id")) {
      setCurrentId(*id);
      co_await svc_.client().fetchRemoteThread(*id);
      svc_.client().startWatch();
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("new on host failed: ") + QString::fromUtf8(e.what()));
  }
  notify();
}

namespace {
QString introOf(QString guide, int lang, bool named) {
  if (named) {
    // Cuts at the last blank line: "A\n\nB\n\nC" becomes "A\n\nB" plus the line for named rooms. A
    // guide with no blank line is kept whole and the line is added after it.
    const qsizetype cut = guide.lastIndexOf(QStringLiteral("\n\n"));
    if (cut >= 0) guide = guide.left(cut);
    guide += QStringLiteral("\n\n") + namedRoomLine(lang);
  }
  return guide;
}
}  // namespace

QString roomIntroText(int lang, bool named) { return introOf(roomGuideText(lang), lang, named); }

ChatMessage ChatStore::roomGuideSeed(bool named) const {
  // A guide text of the system's own is used as it stands and gets no kind. The built-in one is
  // tagged room_intro, with the argument "named" where that applies.
  if (const auto own = env_.system().roomGuideText())
    return ChatMessage(ChatRole::assistant, introOf(*own, langIndex(), named), nowSecs());
  ChatMessage m(ChatRole::assistant, roomIntroText(langIndex(), named), nowSecs());
  m.kind = QStringLiteral("room_intro");
  if (named) m.kindArgs << QStringLiteral("named");
  return m;
}

// Both placeholder titles are compared in Korean whatever the current language. The first must
// match the title newRoom() gives to a room without a name, or such rooms would pass as named.
bool ChatStore::isUnnamedRoomTitle(const QString& title) {
  const QString t = title.trimmed();
  return t.isEmpty() || t == QStringLiteral("새 프로젝트") || t == QStringLiteral("새 펠수네방");
}

QCoro::Task<void> ChatStore::newRoom(std::optional<QString> title, std::optional<QString> folder,
                                     std::optional<QString> parentId) {
  markSeen(current());
  const QString trimmed = title.value_or(QString()).trimmed();
  if (isClient()) {
    json body = json::object();
    body["room"] = true;
    body["dirLang"] = i18n::currentLang() == AppLang::ko ? "ko" : "en";
    if (parentId) body["parent"] = parentId->toStdString();
    if (!trimmed.isEmpty()) body["title"] = trimmed.toStdString();
    body["deviceName"] = selfDeviceName().toStdString();
    co_await newOnHost(body);
    co_return;
  }
  const QString email = selfEmail().value_or(QString());
  const QString id = newId();
  const std::optional<QString> explicitFolder = folder && !folder->trimmed().isEmpty()
                                                    ? std::optional<QString>(folder->trimmed())
                                                    : std::nullopt;
  // A parent nested too deep is exchanged for an ancestor. A result that is not a room is dropped,
  // and the new room then stands at the top level.
  const ChatThread* parent = parentId ? roomParentWithinDepth(find(*parentId)) : nullptr;
  if (parent && !parent->isRoom) parent = nullptr;
  // The parent's id and folder are copied here because the pointer may be dead after the co_await
  // below.
  const std::optional<QString> parentKey = parent ? std::optional<QString>(parent->id) : std::nullopt;
  const std::optional<QString> parentFolder = parent ? parent->folder : std::nullopt;
  const bool named = !isUnnamedRoomTitle(trimmed);
  const std::optional<QString> roomTitle = named ? std::optional<QString>(trimmed) : std::nullopt;
  const QString lang = i18n::currentLang() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en");
  std::optional<QString> path;
  // A folder given by the caller comes first, then the parent room's folder, then the common root.
  if (explicitFolder) {
    path = co_await svc_.folders().createRoomDirIn(*explicitFolder, id, roomTitle, lang);
  } else if (parentFolder && !parentFolder->isEmpty()) {
    path = co_await svc_.folders().createRoomDirIn(*parentFolder, id, roomTitle, lang);
  } else {
    path = co_await svc_.folders().createRoomDirUnderRoot(id, roomTitle, lang);
  }
  auto room = std::make_unique<ChatThread>(id, named ? trimmed : QStringLiteral("새 프로젝트"), nowSecs(),
                                           std::vector<ChatMessage>{});
  room->isRoom = true;
  room->folder = path;
  if (!email.isEmpty()) room->members << email;
  if (!guestMode()) room->bots.push_back(RoomBot{selfVid(), email, selfDeviceName(), QStringLiteral("mine")});
  room->onboarded = named;
  room->folderPinned = explicitFolder.has_value();
  // Pending means that no folder could be made and the caller had named none. A named folder that
  // failed is not marked this way.
  room->folderPending = !path && !explicitFolder;
  // The parent is looked up again: the folder step may have let other work run.
  room->parentId = parentKey && find(*parentKey) ? parentKey : std::nullopt;
  room->hostVid = selfVid();
  room->dirLang = lang;
  if (guestMode()) {
    room->owner = email;
  } else {
    room->hostName = selfDeviceName();
  }
  room->messages.push_back(roomGuideSeed(named));
  // The guide message counts as seen from the start, so a new room does not open with an unseen
  // message.
  room->seenCount = room->visibleCount();
  setCurrentId(room->id);
  addThread(std::move(room), ThreadWrite{});
}

// Counts the parents that can be found: a top-level room is 0, its child 1, a grandchild 2. A
// parent id that leads nowhere ends the count without adding to it. The set of visited ids stops a
// loop of parents, and the count ends at 11 in any case.
int ChatStore::roomDepthOf(const std::optional<QString>& roomId) const {
  if (!roomId) return 0;
  const ChatThread* t = find(*roomId);
  std::set<QString> seen;
  int depth = 0;
  while (t && t->parentId) {
    if (!seen.insert(t->id).second) break;
    t = find(*t->parentId);
    if (!t) break;
    if (++depth >= 11) break;
  }
  return depth;
}

// Climbs until the depth is at most 1, so a room placed under the result is at depth 2 or less.
// With A over B over C, asking for C (depth 2) returns B, and the new room becomes C's sibling. A
// loop of parents gives null.
const ChatThread* ChatStore::roomParentWithinDepth(const ChatThread* t) const {
  std::set<QString> seen;
  while (t && roomDepthOf(t->id) > 1) {
    if (!seen.insert(t->id).second) return nullptr;
    t = t->parentId ? find(*t->parentId) : nullptr;
  }
  return t;
}

bool ChatStore::roomHasKids(const QString& roomId) const {
  for (const auto& t : threads_) {
    if (t->parentId && *t->parentId == roomId) return true;
  }
  return false;
}

// With nullopt as parent, the siblings are the top-level rooms, as their parentId is empty too.
QStringList ChatStore::roomSiblingTitles(const std::optional<QString>& parentId) const {
  QStringList out;
  for (const auto& t : threads_) {
    if (t->isRoom && t->parentId == parentId) out << t->title;
  }
  return out;
}

// duplicateRoomName() answers with a title, so a second pass finds the sibling that bears it. Null
// means the name is free among these siblings.
const ChatThread* ChatStore::roomNameConflict(const QString& name, const std::optional<QString>& parentId) const {
  const auto dup = duplicateRoomName(name, roomSiblingTitles(parentId));
  if (!dup) return nullptr;
  for (const auto& t : threads_) {
    if (t->isRoom && t->parentId == parentId && t->title == *dup) return t.get();
  }
  return nullptr;
}

QCoro::Task<void> ChatStore::renameThread(QString threadId, QString title) {
  const QString t = title.trimmed();
  if (t.isEmpty()) co_return;
  // A set guestHostVid marks the thread as held by another host even when this device is not a
  // client.
  const bool remote = isClient() || (find(threadId) && find(threadId)->guestHostVid);
  if (remote) {
    // The host keeps the title; its next snapshot carries it back here.
    json body = json::object();
    body["title"] = t.toStdString();
    try {
      co_await svc_.client().threadCall(threadId, QStringLiteral("POST"),
                                        QStringLiteral("/rename?id=") + queryValue(threadId), std::move(body));
    } catch (const std::exception& e) {
      log(QStringLiteral("rename on host failed: ") + QString::fromUtf8(e.what()));
    }
  }
  // Looked up after the await, as the thread may have gone or been replaced meanwhile. After a
  // failed call to the host the title still changes here, in memory.
  const ChatThread* th = find(threadId);
  // An equal title still goes through when the room is not onboarded yet: confirming the name it
  // has also settles it.
  if (th && (th->title != t || !th->onboarded)) {
    const bool room = th->isRoom;
    edit(
        threadId,
        [&](ChatThread& again) {
          again.title = t;
          again.onboarded = true;
        },
        kInMemory);
    // The title is changed in memory first, so it shows at once while the folder rename runs. The
    // edit after this has an empty body and serves to issue the revision when that step is over.
    if (!remote && room) co_await svc_.folders().renameRoomDirOnce(threadId, t);
    if (!remote)
      edit(
          threadId, [](ChatThread&) {}, kNewRevision);
  }
  notify();
}

// Gives 0 when neither field names a host; roomHostName() then returns an empty string unless
// there is an owner.
int64_t ChatStore::roomHostVidOf(const ChatThread& t) const {
  if (t.hostVid != 0) return t.hostVid;
  return t.guestHostVid.value_or(0);
}

QString ChatStore::roomHostName(const ChatThread& t) const {
  if (!t.owner.isEmpty()) return t.owner;
  const int64_t vid = roomHostVidOf(t);
  if (vid == 0) return {};
  if (vid == selfVid()) return selfDeviceName();
  if (!t.hostName.isEmpty()) return t.hostName;
  if (!t.guestHostName.isEmpty()) return t.guestHostName;
  // Last resort when no name is known: host 42 is shown as "device-42".
  return QStringLiteral("device-") + QString::number(vid);
}

// Both ids must be known. With either at 0 the room is not taken for a mirror.
bool ChatStore::isMirrorOfRoom(const ChatThread& t) const {
  const int64_t self = selfVid();
  return t.isRoom && t.hostVid != 0 && self != 0 && t.hostVid != self;
}

QCoro::Task<void> ChatStore::deleteThread(QString threadId) {
  const bool wasCurrent = currentId_ && *currentId_ == threadId;
  // A full copy is kept because roomDeleted() needs the thread after it has left the list and its
  // file is gone.
  std::optional<ChatThread> gone;
  if (const ChatThread* t = find(threadId)) {
    gone = *t;
    gone->messages.all();  // read before the file goes
  }
  const bool guest = gone && gone->guestHostVid;
  // A guest room runs on its host, so there are no engines of this device to drop for it.
  if (!guest && svc_.ai()) svc_.ai()->dropThreadEngines(threadId);
  if (!guest && isClient()) {
    // The AI host deletes it; the next list poll would otherwise bring it back.
    try {
      co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/delete?id=") + queryValue(threadId));
    } catch (const std::exception& e) {
      log(QStringLiteral("delete on host failed: ") + QString::fromUtf8(e.what()));
    }
  }
  svc_.host().dropWireCopy(threadId);
  if (!isClient() && isStoredIdForm(threadId)) {
    if (const auto d = threadsDir()) {
      const QString path = joinPath(*d, threadId + QStringLiteral(".json"));
      // With nothing queued, the file can be removed at once. Otherwise the removal has to go
      // through the writer, or the queued write would create the file again.
      if (writer_.idle(path)) {
        QFile::remove(path);
      } else {
        writer_.remove(path);  // after the write still queued for it
      }
    }
  }
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t->id == threadId; }),
                 threads_.end());
  readStates_.erase(threadId);
  // Grants, share references and the room's share go with it.
  if (gone) co_await svc_.rooms().roomDeleted(std::move(*gone));
  svc_.host().notifyWatchers(threadId);
  // Here the deletion is announced to talk by the device that holds the rooms itself; a client
  // leaves that to its host. A failure is logged and the local deletion stands.
  if (!isClient()) {
    try {
      co_await env_.service().talkRoomDeleted(threadId);
      log(QStringLiteral("방 %1 삭제를 talk에 알렸다").arg(threadId));
    } catch (const std::exception& e) {
      log(QStringLiteral("방 %1 삭제를 talk에 알리지 못했다 — %2").arg(threadId, errorOf(e)));
    }
  } else if (isClient() && !guest) {
    log(QStringLiteral("§10b: 미러에서 방 %1 삭제 — 묘비는 호스트가 발행한다").arg(threadId));
  }
  // Checked a second time because the awaits above let other work run: if another thread was
  // selected meanwhile, that choice stays.
  if (wasCurrent && currentId_ && *currentId_ == threadId) {
    const auto list = threads();
    // Moves on to the first thread in display order, or to no selection when the list is empty.
    setCurrentId(list.empty() ? std::nullopt : std::optional<QString>(list.front()->id));
    markSeen(current());
    if (isClient()) svc_.client().startWatch();
  }
  notifyList();
}


}  // namespace torvane::app::chat
