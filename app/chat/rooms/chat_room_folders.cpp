/*
 * Creates, renames, moves and locates the disk folders of chat rooms and keeps each room's stored
 * folder path in step with the disk. A room first gets a folder with a temporary name, which is
 * renamed once the room has a real title; it can later move with its parent room or with the
 * project root. Disk changes come first, then the store entry, then the shares, so a failed disk
 * step leaves the stored path as it was. Coroutines hold room ids across awaits and look the
 * thread up again, since a room can change or vanish while they are suspended. Client stores
 * create and move no folders here.
 */
#include "app/chat/rooms/chat_room_folders.h"

#include <cerrno>
#include <cstdio>

#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "app/chat/chat_service.h"
#include "app/core/app_error.h"
#include "common/fs_util.h"

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// The enum value is the index into the table, so the strings must stay in the order of
// RoomMovePlan, and a new enumerator needs its string at the same position.
QString roomMovePlanName(RoomMovePlan p) {
  static const char* names[] = {"move",     "treeOnly",        "denyNotRoom",    "denyGuest",
                                "denySelf", "denyHasKids",     "denySameParent", "denyDepth",
                                "denyBusy", "denyPathTooLong", "moveFailed"};
  return QString::fromLatin1(names[static_cast<int>(p)]);
}


// The root preferences receive callbacks instead of values, so both folders are asked from env_ at
// the time of use. The callbacks capture this, which ties them to this object's address.
RoomFolders::RoomFolders(ChatService& owner)
    : svc_(owner),
      env_(owner.env()),
      rootPrefs_([this] { return env_.files().supportDir(); },
                 [this]() -> std::optional<QString> { return env_.files().defaultProjectRoot(); }) {}

RoomFolders::~RoomFolders() = default;

QString RoomFolders::projectRoot() { return rootPrefs_.current().value_or(QString()); }

void RoomFolders::setProjectRoot(const QString& root) {
  const QString before = projectRoot();
  rootPrefs_.save(root);
  // The effective root is compared before and after saving, not the argument, so saving a value
  // that resolves to the same root emits nothing.
  if (projectRoot() != before) emit projectRootChanged();
}

void RoomFolders::log(const QString& line) const { svc_.log(line); }
bool RoomFolders::isClient() const { return svc_.store().isClient(); }
bool RoomFolders::guestMode() const { return svc_.guestMode(); }
const ChatSettings& RoomFolders::settings() const { return svc_.store().settings(); }
const ChatThread* RoomFolders::find(const QString& id) const { return svc_.store().find(id); }
std::vector<const ChatThread*> RoomFolders::allThreads() const { return svc_.store().storedThreads(); }
ChatStore& RoomFolders::store() { return svc_.store(); }
bool RoomFolders::roomHasKids(const QString& roomId) const { return svc_.store().roomHasKids(roomId); }
int RoomFolders::roomDepthOf(const std::optional<QString>& roomId) const { return svc_.store().roomDepthOf(roomId); }
bool RoomFolders::isThreadWorking(const QString& id) const { return svc_.store().isThreadWorking(id); }
bool RoomFolders::isUnnamedRoomTitle(const QString& title) { return ChatStore::isUnnamedRoomTitle(title); }
QCoro::Task<void> RoomFolders::registerShare(QString path) { co_await svc_.registerShare(std::move(path)); }
QCoro::Task<void> RoomFolders::removeShare(QString path) { co_await svc_.removeShare(std::move(path)); }

// ---- room folders ---------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> RoomFolders::createRoomDirIn(QString parent, QString roomId,
                                                                 std::optional<QString> title, QString lang) {
  // Shared last step of folder creation. Nullopt stands for a client store, a blank parent or a
  // directory that could not be made; the room's store entry is left to the caller.
  if (isClient() || parent.trimmed().isEmpty()) co_return std::nullopt;
  // A room without a real title gets a temporary name, the form that roomDirRenamable later
  // accepts for renaming.
  const QString name = (!title || isUnnamedRoomTitle(*title)) ? tempRoomDirName(roomId, lang)
                                                              : sanitizeRoomDirName(*title, lang);
  const QString path = uniqueRoomDirPath(parent.trimmed(), name);
  if (!QDir().mkpath(path)) {
    log(QStringLiteral("room folder create failed under root: cannot create %1").arg(path));
    co_return std::nullopt;
  }
  // In guest mode the folder is created but not registered as a share.
  if (!guestMode()) co_await registerShare(path);
  co_return QString(path);
}

QCoro::Task<std::optional<QString>> RoomFolders::createRoomDirUnderRoot(QString roomId, std::optional<QString> title,
                                                                        QString lang) {
  // Chooses the parent by mode: the member folder for a guest store, the host's member folder for
  // a borrowed engine, otherwise the project root. If that parent is not available the result is
  // nullopt, with no fallback to another one.
  if (isClient()) co_return std::nullopt;
  // A guest store's rooms live in its member folder.
  if (guestMode()) {
    const auto member = svc_.memberDir();
    if (!member || member->isEmpty()) co_return std::nullopt;
    co_return co_await createRoomDirIn(*member, roomId, title, lang);
  }
  // A borrowed engine works in this account's member folder on the AI host.
  if (settings().borrowedEngine) {
    const std::optional<QString> member = co_await svc_.ensureHostMemberDir();
    if (!member) co_return std::nullopt;
    co_return co_await createRoomDirIn(*member, roomId, title, lang);
  }
  const auto root = rootPrefs_.current();
  if (!root || root->isEmpty()) co_return std::nullopt;
  co_return co_await createRoomDirIn(*root, roomId, title, lang);
}

// Works in two passes: the first creates folders for rooms marked pending, the second renames
// temporary folders whose room now has a title. Returns the number of folders created; renames are
// not counted.
QCoro::Task<int> RoomFolders::attachPendingRoomFolders() {
  if (isClient()) co_return 0;
  int created = 0;
  // Only rooms have folders: a store of thousands of chats looks up none of them.
  QStringList ids;
  for (const auto& t : allThreads())
    if (t->isRoom) ids << t->id;
  for (const QString& id : ids) {
    const ChatThread* t = find(id);
    // Rooms held by another host get no folder from this pass.
    if (!t || !t->isRoom || !t->folderPending || t->guestHostVid) continue;
    // The room already has a folder, so only the leftover mark is cleared.
    if (t->folder && !t->folder->isEmpty()) {
      store().changeFolder(id, {.pending = false});
      continue;
    }
    std::optional<QString> title;
    // Until the room is onboarded its title is not used, and the folder gets a temporary name.
    if (t->onboarded) title = t->title;
    const QString roomId = id;
    std::optional<QString> path = co_await createRoomDirUnderRoot(roomId, title);
    // The parent does not depend on the room, so after one failure the others would most likely
    // fail too. They stay pending for the next call, and the rename pass below still runs.
    if (!path) break;
    const bool placed = store().changeFolder(id, {.folder = path, .pending = false}, kNewRevision);
    if (placed) ++created;
  }
  // Collected again because the first pass suspended and rooms may have come or gone.
  ids.clear();
  for (const auto& t : allThreads())
    if (t->isRoom) ids << t->id;
  for (const QString& id : ids) {
    const ChatThread* t = find(id);
    if (!t || !t->isRoom || t->guestHostVid) continue;
    if (t->folderRenamePending) {
      co_await flushPendingRoomDirRename(id);
    } else if (t->onboarded && roomDirRenamable(*t) && !isUnnamedRoomTitle(t->title)) {
      // flushPendingRoomDirRename returns at once for a room without this mark, so it has to be
      // set first.
      store().changeFolder(id, {.renamePending = true}, kInMemory);
      co_await flushPendingRoomDirRename(id);
    }
  }
  co_return created;
}

// Only a folder that still has a temporary name may be renamed. One that a user chose, or that was
// already named after the title, keeps its name when the title changes.
bool RoomFolders::roomDirRenamable(const ChatThread& t) const {
  if (isClient() || !t.isRoom || !t.folder || t.folder->isEmpty()) return false;
  return isTempRoomDirName(baseName(*t.folder)) && !parentDir(*t.folder).isEmpty();
}

// True means that nothing is left to do, which includes a room or folder that no longer exists and
// a name that already fits. False is returned only when the rename itself fails, so callers retry
// just that case.
QCoro::Task<bool> RoomFolders::tryRenameRoomDir(QString roomId, QString title) {
  const ChatThread* t = find(roomId);
  if (!t || !t->folder || !QFileInfo(*t->folder).isDir()) co_return true;
  const QString old = *t->folder;
  const QString target = uniqueRoomDirPath(parentDir(old), sanitizeRoomDirName(title, t->dirLang));
  if (samePath(target, old)) co_return true;
  if (std::rename(QFile::encodeName(old).constData(), QFile::encodeName(target).constData()) != 0) {
    log(QStringLiteral("room folder rename failed: %1").arg(QString::fromStdString(errno_text(errno))));
    co_return false;
  }
  // Saved by the caller once the rename settled.
  store().changeFolder(roomId, {.folder = target, .renamePending = false}, kInMemory);
  // The share list is keyed by path: the old path is withdrawn before the new one is registered.
  co_await removeShare(old);
  co_await registerShare(target);
  // The share folder inside follows the new name, and its entry the new share.
  co_await svc_.rooms().renameRoomShareFolder(old, target);
  svc_.rooms().dropRoomShare(old);
  // Runs detached, so the rename result does not wait for the share folder.
  svc_.detach(svc_.rooms().ensureRoomShareFolder(roomId), QStringLiteral("tryRenameRoomDir"));
  log(QStringLiteral("room folder renamed: %1 -> %2").arg(old, target));
  co_return true;
}

QCoro::Task<void> RoomFolders::renameRoomDirOnce(QString roomId, QString title) {
  const ChatThread* t = find(roomId);
  if (!t || !roomDirRenamable(*t)) co_return;
  // Tries once without waiting. A failure leaves a mark, and attachPendingRoomFolders takes up
  // marked rooms later.
  if (!co_await tryRenameRoomDir(roomId, title)) {
    store().changeFolder(roomId, {.renamePending = true}, kInMemory);
  }
}

QCoro::Task<void> RoomFolders::flushPendingRoomDirRename(QString roomId) {
  const ChatThread* t = find(roomId);
  if (!t || !t->folderRenamePending) co_return;
  // The folder was given another name or was removed from the room since the mark was set, so the
  // mark is dropped.
  if (!roomDirRenamable(*t)) {
    store().changeFolder(roomId, {.renamePending = false});
    co_return;
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // The room is read again on each try: it may have been deleted during the wait, and a title
    // changed meanwhile should be the one used.
    t = find(roomId);
    if (!t) co_return;
    const QString title = t->title;
    if (co_await tryRenameRoomDir(roomId, title)) {
      // Stores the outcome that tryRenameRoomDir kept in memory, and clears the mark also when no
      // rename was needed.
      store().changeFolder(roomId, {.renamePending = false});
      co_return;
    }
    // The pause grows with each failure: 200, 400, 600, 800 and 1000 ms, 3 seconds in total.
    co_await QCoro::sleepFor(std::chrono::milliseconds(200 * attempt));
  }
  // After five failures folderRenamePending is still set, so the next attachPendingRoomFolders
  // tries again.
  store().touch(roomId, {});
}

// Names the local working folder for a room without a usable folder of its own. It only builds the
// path and creates nothing; an empty result means that the id was refused.
QString RoomFolders::defaultGuestBotFolder(const QString& roomId) const {
  const QString base = svc_.store().storePath() ? *svc_.store().storePath()
                                                : joinPath(QDir::tempPath(), QStringLiteral("torvane"));
  const QString stageRoot = joinPath(base, QStringLiteral("room_stage"));
  // The id comes from other devices: only the id form names a folder, and the folder must lie
  // inside the stage root once joined.
  if (!isNewIdForm(roomId)) return QString();
  const QString dir = joinPath(stageRoot, roomId);
  // cleanPath resolves ".." segments first; otherwise a path could start with the stage root as
  // text and still lead out of it.
  if (!isUnder(QDir::cleanPath(dir), QDir::cleanPath(stageRoot))) return QString();
  return dir;
}

// Merges source into target and returns the number of files copied. Files that already exist in
// the target are kept and not counted: with a, b and sub/c in the source and a in the target, the
// result is 2. Any failure throws and leaves what was copied so far in place.
int RoomFolders::copyDirInto(const QString& source, const QString& target) {
  if (!QDir().mkpath(target)) throw AppError(QStringLiteral("cannot create ") + target);
  int copied = 0;
  const QFileInfoList entries = QDir(source).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                                           QDir::System);
  if (!QFileInfo(source).isDir()) throw AppError(QStringLiteral("cannot list ") + source);
  for (const QFileInfo& fi : entries) {
    const QString name = baseName(fi.filePath());
    const QString to = joinPath(target, name);
    // Tested first because isFile and isDir follow links; a link would otherwise be copied as the
    // file or tree it points to.
    if (fi.isSymLink()) continue;
    if (fi.isFile()) {
      // QFile::copy refuses to overwrite, so without this check an existing file would end the
      // whole copy with an error.
      if (QFileInfo::exists(to)) continue;
      if (!QFile::copy(fi.filePath(), to)) throw AppError(QStringLiteral("cannot copy ") + fi.filePath());
      ++copied;
    } else if (fi.isDir()) {
      copied += copyDirInto(fi.filePath(), to);
    }
  }
  return copied;
}

// The target must not exist yet, since a failed copy deletes it completely. Both callers take it
// from uniqueRoomDirPath. Failure is reported by exception.
void RoomFolders::moveFolder(const QString& from, const QString& to) {
  const QString parent = parentDir(to);
  if (!parent.isEmpty() && !QDir().mkpath(parent)) throw AppError(QStringLiteral("cannot create ") + parent);
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return;
  // Saved at once, as later calls may overwrite errno. Only EXDEV, a rename across file systems,
  // is worth a copy; other errors are final.
  const int err = errno;
  if (err != EXDEV) throw AppError(QString::fromStdString(errno_text(err)));
  // Another file system: copy, then keep the old folder beside as a backup.
  try {
    copyDirInto(from, to);
  } catch (...) {
    QDir(to).removeRecursively();  // `to` was free before: only the partial copy goes
    throw;
  }
  QDir().rename(from, from + QStringLiteral(".bak-") + QString::number(nowSecs()));
}

// Unlike moveFolder, this may merge into a folder that already has content. The old folder is set
// aside under a ".bak-" name only after the copy succeeded; if the copy throws, it stays where it
// was.
QCoro::Task<int> RoomFolders::migrateRoomFolder(QString oldFolder, QString newFolder) {
  if (!QFileInfo(oldFolder).isDir()) co_return 0;
  const int copied = copyDirInto(oldFolder, newFolder);
  QDir().rename(oldFolder, oldFolder + QStringLiteral(".bak-") + QString::number(nowSecs()));
  co_return copied;
}

// Sets the folder a user picked; a blank one clears it. With migrate the content is copied first,
// and a copy error leaves the store unchanged. Returns the number of files copied.
QCoro::Task<int> RoomFolders::setRoomFolder(QString roomId, QString folder, bool migrate) {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return 0;
  const QString trimmed = folder.trimmed();
  const std::optional<QString> next = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  int copied = 0;
  if (migrate && next) {
    const QString old = t->folder && !t->folder->isEmpty() ? *t->folder : defaultGuestBotFolder(roomId);
    if (!old.isEmpty() && !samePath(old, *next)) copied = co_await migrateRoomFolder(old, *next);
  }
  // The migration was awaited, so the earlier pointer is not reused.
  t = find(roomId);
  if (!t) co_return copied;
  // Done while the store still holds the old path, which is needed to drop its share.
  if (t->folder && (!next || !samePath(*t->folder, *next))) svc_.rooms().dropRoomShare(t->folder);
  // A chosen folder is pinned, so roomsMovableToNewRoot leaves it out and quoteRoomMove plans only
  // a change in the tree. Clearing the folder removes the pin.
  store().changeFolder(roomId, {.folder = next, .pinned = next.has_value(), .pending = false}, kNewRevision);
  if (next) co_await registerShare(*next);
  co_return copied;
}

// Counts the files that setRoomFolder would go through when migrating. It does not look into the
// new folder, so the number can be higher than the copies made, since existing files are skipped
// there.
int RoomFolders::roomMigrationPreview(const QString& roomId, const QString& newFolder) const {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) return 0;
  const QString old = t->folder && !t->folder->isEmpty() ? *t->folder : defaultGuestBotFolder(roomId);
  const QString next = newFolder.trimmed();
  if (old.isEmpty() || next.isEmpty() || samePath(old, next) || !QFileInfo(old).isDir()) return 0;
  int n = 0;
  QDirIterator it(old, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

// Creates a folder for the room below the given parent and returns its path, but does not attach
// it: the stored folder stays as it is until the caller sets it.
QCoro::Task<std::optional<QString>> RoomFolders::prepareRoomFolderUnder(QString roomId, QString parent) {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return std::nullopt;
  const std::optional<QString> title = t->onboarded && !isUnnamedRoomTitle(t->title)
                                           ? std::optional<QString>(t->title.trimmed())
                                           : std::nullopt;
  co_return co_await createRoomDirIn(parent, roomId, title, t->dirLang);
}

// Leaves out pinned folders, rooms of other hosts and folders outside the old root. The pointers
// belong to the store, so a caller that suspends should keep ids instead, as moveRoomsToNewRoot
// does.
std::vector<const ChatThread*> RoomFolders::roomsMovableToNewRoot(const QString& oldRoot) const {
  std::vector<const ChatThread*> out;
  for (const ChatThread* t : allThreads()) {
    if (t->isRoom && !t->guestHostVid && !t->folderPinned && t->folder && !t->folder->isEmpty() &&
        isUnder(*t->folder, oldRoot)) {
      out.push_back(t);
    }
  }
  return out;
}

// Moves the rooms one by one and returns the counts of moved and failed. An error in one room is
// logged and does not stop the others.
QCoro::Task<std::pair<int, int>> RoomFolders::moveRoomsToNewRoot(QString oldRoot, QString newRoot) {
  QStringList ids;
  for (const ChatThread* t : roomsMovableToNewRoot(oldRoot)) ids << t->id;
  int moved = 0, failed = 0;
  for (const QString& id : ids) {
    const ChatThread* t = find(id);
    if (!t || !t->folder) continue;
    const QString from = *t->folder;
    try {
      QDir().mkpath(newRoot);
      // Two rooms from different parents can have folders of the same name, so a free name is
      // picked under the new root.
      const QString target = uniqueRoomDirPath(newRoot, baseName(from));
      moveFolder(from, target);
      // Stored before the first await, so other code that runs during the suspension already sees
      // the new path.
      store().changeFolder(id, {.folder = target}, kNewRevision);
      ++moved;
      svc_.rooms().dropRoomShare(from);
      co_await registerShare(target);
      svc_.detach(svc_.rooms().ensureRoomShareFolder(id), QStringLiteral("moveRoomsToNewRoot"));
    } catch (const std::exception& e) {
      log(QStringLiteral("room folder move failed (%1): %2").arg(from, errorOf(e)));
      ++failed;
    }
  }
  co_return std::pair<int, int>(moved, failed);
}

// Finds a directory on this machine for a folder path that may have been written on another one.
// For a room of another host the stored path is ignored and the stage folder is created and
// returned; in the other cases only directories that exist are returned.
std::optional<QString> RoomFolders::localRoomFolder(const std::optional<QString>& folder, const QString& roomId) {
  const ChatThread* t = find(roomId);
  if (t && t->guestHostVid) {
    const QString stage = defaultGuestBotFolder(roomId);
    if (!QDir().mkpath(stage)) return std::nullopt;
    return stage;
  }
  const QString f = folder.value_or(QString()).trimmed();
  if (f.isEmpty()) return std::nullopt;
  if (QFileInfo(f).isDir()) return f;
  // The path does not exist here, so its last part is searched in known places and the first hit
  // wins. For "/work/alpha" that is alpha in the talk root, then a share called alpha or
  // containing it, then Documents, then the home folder.
  const QString name = baseName(f);
  // Joined to a base, these names would yield the base itself or its parent instead of a room
  // folder.
  if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) return std::nullopt;
  auto dirAt = [](const QString& p) -> std::optional<QString> {
    if (QFileInfo(p).isDir()) return p;
    return std::nullopt;
  };
  if (const auto root = env_.files().talkRoot(); root && !root->isEmpty()) {
    if (auto d = dirAt(joinPath(*root, name))) return d;
  }
  for (const QString& share : env_.service().sharePaths()) {
    if (share.isEmpty()) continue;
    if (baseName(share) == name) {
      if (auto d = dirAt(share)) return d;
    }
    if (auto d = dirAt(joinPath(share, name))) return d;
  }
  // USERPROFILE is the Windows variable; HOME serves where it is not set.
  QString home = qEnvironmentVariable("USERPROFILE");
  if (home.isEmpty()) home = qEnvironmentVariable("HOME");
  if (!home.isEmpty()) {
    if (auto d = dirAt(joinPath(joinPath(home, QStringLiteral("Documents")), name))) return d;
    if (auto d = dirAt(joinPath(home, name))) return d;
  }
  return std::nullopt;
}

// Returns comparison keys, not paths for display. A room at "/p/alpha" contributes "/p/alpha" and
// "/p/alpha/alpha-share", both normalized. A room whose folder is the root itself is left out, or
// the whole root would count as a room folder.
std::set<QString> RoomFolders::roomFolderPaths() const {
  std::set<QString> out;
  const QString root = normalizePathForCompare(rootPrefs_.root().value_or(QString()).trimmed());
  for (const auto& t : allThreads()) {
    if (!t->isRoom || !t->folder) continue;
    const QString f = t->folder->trimmed();
    const QString n = normalizePathForCompare(f);
    if (n.isEmpty() || n == root) continue;
    out.insert(n);
    out.insert(normalizePathForCompare(joinPath(f, baseName(f) + QStringLiteral("-share"))));
  }
  return out;
}

// ---- moves and deletes ----------------------------------------------------------------------

RoomMoveQuote RoomFolders::quoteRoomMove(const QString& roomId, const std::optional<QString>& newParentId) const {
  // Works out what a move would do without changing anything. The sizes and paths are filled in
  // even when the plan is a refusal, and the folder is walked in full for them.
  RoomMoveQuote q;
  const ChatThread* room = find(roomId);
  const ChatThread* parent = newParentId ? find(*newParentId) : nullptr;
  q.fromDir = room && room->folder ? *room->folder : QString();
  if (room && !q.fromDir.isEmpty()) {
    QString base;
    if (!newParentId) {
      const auto root = const_cast<RoomRootPrefs&>(rootPrefs_).current();
      // Without a project root, a room moved to the top level stays beside its present location.
      base = root ? *root : parentDir(q.fromDir);
    } else {
      // A parent room without a folder leaves toDir empty; carryRoomMove then refuses to move the
      // files.
      base = parent && parent->folder ? *parent->folder : QString();
    }
    q.toDir = base.isEmpty() ? QString() : joinPath(base, baseName(q.fromDir));
  }
  int64_t longest = 0;
  if (!q.fromDir.isEmpty()) {
    longest = q.fromDir.size();
    QDirIterator it(q.fromDir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString p = it.next();
      // Every entry counts for the longest path, directories and links included, while the file
      // count and size cover regular files only.
      longest = std::max<int64_t>(longest, p.size());
      const QFileInfo fi = it.fileInfo();
      if (fi.isFile() && !fi.isSymLink()) {
        ++q.fileCount;
        q.totalBytes += std::max<int64_t>(0, fi.size());
      }
    }
  }
  // Only the leading part of each path changes. Moving "/p/a" (4) to "/projects/a" (11) turns a
  // longest path of 15 characters into 11 + 15 - 4 = 22.
  q.pathLength = q.toDir.isEmpty() ? longest : q.toDir.size() + longest - q.fromDir.size();
  // The first matching reason wins, so the order decides which refusal is reported.
  if (!room || !room->isRoom) {
    q.plan = RoomMovePlan::denyNotRoom;
  } else if (room->guestHostVid) {
    q.plan = RoomMovePlan::denyGuest;
  } else if (newParentId && *newParentId == room->id) {
    q.plan = RoomMovePlan::denySelf;
  } else if (roomHasKids(room->id)) {
    // Only rooms without children move, so a move has just one stored folder path to update.
    q.plan = RoomMovePlan::denyHasKids;
  } else if (room->parentId == newParentId) {
    // Two empty parents compare equal, so moving a top-level room to the top level ends here too.
    q.plan = RoomMovePlan::denySameParent;
  } else if (newParentId && (!parent || !parent->isRoom)) {
    q.plan = RoomMovePlan::denyNotRoom;
  } else if (newParentId && roomDepthOf(newParentId) > 1) {
    q.plan = RoomMovePlan::denyDepth;
  } else if (isThreadWorking(room->id)) {
    // A working thread may be using the folder, which must not move under it.
    q.plan = RoomMovePlan::denyBusy;
  } else if (room->folderPinned) {
    // A pinned folder stays where the user put it and only the tree changes, so the path length
    // does not matter.
    q.plan = RoomMovePlan::treeOnly;
  } else {
    // A path exactly as long as the limit is still accepted.
    q.plan = q.pathLength <= q.pathLimit ? RoomMovePlan::move : RoomMovePlan::denyPathTooLong;
  }
  if (room && room->parentId) {
    if (const ChatThread* old = find(*room->parentId)) q.oldParentTitle = old->title;
  }
  if (parent) q.newParentTitle = parent->title;
  return q;
}

// For callers that need only the plan; the error text of a failed move is dropped.
QCoro::Task<RoomMovePlan> RoomFolders::moveRoomUnder(QString roomId, std::optional<QString> newParentId) {
  co_return (co_await carryRoomMove(std::move(roomId), std::move(newParentId))).plan;
}

// Takes its own quote instead of accepting one, so the checks reflect the state at the time of the
// move. The folder moves before the parent changes, and a failed move therefore leaves the tree as
// it was.
QCoro::Task<RoomMoveResult> RoomFolders::carryRoomMove(QString roomId, std::optional<QString> newParentId) {
  if (isClient()) co_return RoomMoveResult{RoomMovePlan::denyNotRoom, {}};
  const RoomMoveQuote q = quoteRoomMove(roomId, newParentId);
  if (q.plan != RoomMovePlan::move && q.plan != RoomMovePlan::treeOnly) co_return RoomMoveResult{q.plan, {}};
  // A room without a folder skips this block and is only given its new parent.
  if (q.plan == RoomMovePlan::move && !q.fromDir.isEmpty()) {
    if (q.toDir.isEmpty()) co_return RoomMoveResult{RoomMovePlan::denyNotRoom, {}};
    QString target;
    try {
      // The quoted name may be taken in the new place, so the final folder can differ from toDir.
      target = uniqueRoomDirPath(parentDir(q.toDir), baseName(q.fromDir));
      moveFolder(q.fromDir, target);
    } catch (const std::exception& e) {
      log(QStringLiteral("room move failed (%1): %2").arg(q.fromDir, errorOf(e)));
      co_return RoomMoveResult{RoomMovePlan::moveFailed, errorOf(e)};
    }
    // Held in memory only at this point; the parent change follows below.
    store().changeFolder(roomId, {.folder = target}, kInMemory);
    svc_.rooms().dropRoomShare(q.fromDir);
    co_await removeShare(q.fromDir);
    co_await registerShare(target);
    svc_.detach(svc_.rooms().ensureRoomShareFolder(roomId), QStringLiteral("moveRoomUnder"));
    log(QStringLiteral("room moved: %1 -> %2 parent=%3")
            .arg(q.fromDir, target, newParentId.value_or(QStringLiteral("null"))));
  }
  // The share calls above suspend, and the room may have been deleted since. Its files have moved
  // by then, so the plan is still returned.
  const ChatThread* t = find(roomId);
  if (!t) co_return RoomMoveResult{q.plan, {}};
  // Copied before setParent replaces it, because the log line needs the former parent.
  const QString oldParent = t->parentId.value_or(QStringLiteral("null"));
  store().setParent(roomId, newParentId);

  log(QStringLiteral("room reparented: %1 %2 -> %3")
          .arg(roomId, oldParent, newParentId.value_or(QStringLiteral("null"))));
  co_return RoomMoveResult{q.plan, {}};
}


}  // namespace torvane::app::chat
