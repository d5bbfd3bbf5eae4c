/*
 * Gives guest accounts of this host a folder each under one root, shares it with the account, and
 * opens a chat store that works in it. The root comes from a saved setting or a default drive
 * choice, and a member's path is the root plus a name made from the email. A folder is created,
 * shared and tidied before its path is cached; stores are cached by account. In a guest store the
 * same class lists the folders that its turns may use. An object can be destroyed during a
 * co_await, so coroutines test a QPointer before they touch it again.
 */
#include "app/core/app_log.h"
#include "app/chat/host/public_host.h"

#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/chat/store/chat_files.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/support_dir.h"
#include "app/share/folder_acl.h"

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The size test keeps a lone separator, so "/" does not become an empty path.
QString trimSeps(QString p) {
  while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\')))) p.chop(1);
  return p;
}

// In a share's access list: the devices of the owner's own account may not open it.
constexpr int64_t kOwnDevicesOff = 4294967295LL;

// Every path of the file system as one text: "/" separators, no trailing one.
QString cleanPath(const QString& p) { return trimSeps(QDir::cleanPath(QString(p).replace(QLatin1Char('\\'), '/'))); }

// `path` is `root` or lies below it, after both are made absolute and cleaned (so ".." and
// links spelled into the path cannot climb out).
bool inside(const QString& path, const QString& root) {
  const QString p = cleanPath(QFileInfo(path).absoluteFilePath());
  const QString r = cleanPath(QFileInfo(root).absoluteFilePath());
  if (p.isEmpty() || r.isEmpty()) return false;
  if (p == r) return true;
  // The separator belongs to the test: with the root /m/bob, the path /m/bobby/x is refused.
  if (!p.startsWith(r + QLatin1Char('/'))) return false;
  // A link inside the member folder may point anywhere: its target decides.
  const QString real = QFileInfo(p).canonicalFilePath();
  const QString realRoot = QFileInfo(r).canonicalFilePath();
  if (real.isEmpty() || realRoot.isEmpty()) return true;
  // Both sides are compared in resolved form, so a root that is itself reached through a link
  // still matches its own content.
  return real == realRoot || real.startsWith(realRoot + QLatin1Char('/'));
}

}  // namespace

// ---- names and paths ----------------------------------------------------------------------------

QString MemberFolder::dirNameForEmail(const QString& email) {
  static const QString bad = QStringLiteral("\\/:*?\"<>|");
  QString out;
  const QString t = email.trimmed();
  // Walked by code point, not by QChar, so a character stored as two surrogates is copied whole.
  for (const uint cp : t.toUcs4()) {
    if (cp < 32 || (cp < 0x80 && bad.contains(QChar(cp)))) {
      out += QLatin1Char('_');
    } else {
      const char32_t c = cp;
      out += QString::fromUcs4(&c, 1);
    }
  }
  while (!out.isEmpty() && (out.back() == QLatin1Char(' ') || out.back() == QLatin1Char('.'))) out.chop(1);
  if (out.size() > 120) out = out.left(120);
  return out;
}

bool MemberFolder::isMemberDirName(const QString& name) {
  static const QRegularExpression shape(QStringLiteral(R"(^[^@\s\\/]+@[^@\s\\/]+\.[^@\s\\/.]+$)"));
  return shape.match(name.trimmed()).hasMatch();
}

std::optional<QString> MemberFolder::pathFor(const QString& root, const QString& email) {
  const QString name = dirNameForEmail(email);
  // An empty email gives an empty name, which fails the shape test, so the caller gets none and
  // not the root itself.
  if (!isMemberDirName(name) || root.trimmed().isEmpty()) return std::nullopt;
  return joinPath(trimSeps(root.trimmed()), name);
}

// Layout below a member folder. The two legacy paths are older places: migrateLegacyAttachDir
// moves the first one into "My AI", and removeLegacyCloud withdraws the share of the second and
// deletes it when empty.
QString MemberFolder::privateDirFor(const QString& m) { return joinPath(trimSeps(m), QStringLiteral(".torvane")); }
QString MemberFolder::chatDirFor(const QString& m) { return joinPath(privateDirFor(m), QStringLiteral("chat")); }
QString MemberFolder::myAiDirFor(const QString& m) { return joinPath(trimSeps(m), QStringLiteral("My AI")); }
QString MemberFolder::myAiAttachDirFor(const QString& m) { return joinPath(myAiDirFor(m), QStringLiteral("첨부")); }
QString MemberFolder::legacyAttachDirFor(const QString& m) { return joinPath(trimSeps(m), QStringLiteral("첨부")); }
QString MemberFolder::legacyCloudDirFor(const QString& m) { return joinPath(trimSeps(m), QStringLiteral("Cloud")); }

// ---- the root -----------------------------------------------------------------------------------

QStringList fixedDrivesFromMountinfo(const QString& mountinfo, const std::function<bool(const QString&)>& writable) {
  // The line "36 25 8:1 / /data rw,noatime shared:1 - ext4 /dev/sda1 rw" splits into f[2] = "8:1",
  // f[3] = "/", f[4] = "/data" and f[5] = "rw,noatime". The dash is at index 7, so the source is
  // f[9] = "/dev/sda1", and /data is a candidate.
  QStringList out;
  QStringList devices;
  for (const QString& line : mountinfo.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // id parent major:minor root mountpoint options ... - fstype source superoptions
    const QStringList f = line.split(QLatin1Char(' '));
    // The number of optional fields before the dash varies from line to line, so the source is
    // counted from the dash and not from the start.
    const qsizetype dash = f.indexOf(QStringLiteral("-"));
    if (f.size() < 6 || dash < 0 || dash + 2 >= f.size()) continue;
    // Sources outside /dev/, such as tmpfs or proc, have no disk of their own behind them.
    if (!f[dash + 2].startsWith(QLatin1String("/dev/"))) continue;
    // A volume once, at its own root: bind mounts of its folders are not other volumes.
    if (f[3] != QLatin1String("/") || devices.contains(f[2])) continue;
    // Noted before the read-only and writable tests: a device is judged by its first mount at "/",
    // and later mounts of it are not tried.
    devices << f[2];
    if (f[5].split(QLatin1Char(',')).contains(QStringLiteral("ro"))) continue;
    QString mp = f[4];
    // The kernel writes a space in a path as \040; the real name is needed to open or create
    // anything there.
    mp.replace(QStringLiteral("\\040"), QStringLiteral(" "));
    // Without a `writable` function the write test is left out.
    if (out.contains(mp) || (writable && !writable(mp))) continue;
    out << mp;
  }
  return out;
}

QString driveHolding(const QString& path, const QStringList& mountPoints) {
  QString best;
  // The longest mount point that holds the path wins: with "/" and "/home" mounted, /home/ann lies
  // in both and "/home" is returned. The result is empty when none holds it.
  const QString p = cleanPath(path);
  for (const QString& m : mountPoints) {
    const QString c = cleanPath(m);
    // "/" needs its own case, since adding a separator would give "//", which no cleaned path
    // starts with.
    const bool holds = c == QLatin1String("/") || p == c || p.startsWith(c + QLatin1Char('/'));
    if (holds && c.size() > best.size()) best = c;
  }
  return best;
}

HostDrives HostDrives::system() {
  HostDrives d;
  d.fixedDrives = [] {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly)) return QStringList{};
    // access() asks for the rights of the running user, so a mounted disk this user cannot write
    // to is not offered.
    return fixedDrivesFromMountinfo(QString::fromUtf8(f.readAll()), [](const QString& mp) {
      return ::access(mp.toLocal8Bit().constData(), W_OK) == 0;
    });
  };
  d.home = [] { return QDir::homePath(); };
  d.systemDrive = [] {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    QStringList all;
    if (f.open(QIODevice::ReadOnly)) {
      for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // Unlike fixedDrives, this takes mount points of any source, read-only and bind mounts
        // included: the home may lie on any of them, and the nearest one must be found.
        if (fields.size() > 4) all << QString(fields[4]).replace(QStringLiteral("\\040"), QStringLiteral(" "));
      }
    }
    // An unreadable mountinfo leaves the list empty, and the system drive is then an empty text.
    return driveHolding(QDir::homePath(), all);
  };
  return d;
}

PublicHostRootPrefs::PublicHostRootPrefs(std::function<std::optional<QString>()> supportDir, HostDrives drives)
    : supportDir_(std::move(supportDir)), drives_(std::move(drives)) {}

PublicHostRootPrefs PublicHostRootPrefs::onSupportFolder() {
  // A run on a support folder of its own (a test, a second profile) keeps its setting and its
  // default root in that folder, not in the user's home.
  const HostDrives sys = HostDrives::system();
  HostDrives d;
  // Whether the support folder is the run's own is asked at each call, not once when this object
  // is built.
  d.fixedDrives = [sys] { return supportDirIsOwn() ? QStringList{} : sys.fixedDrives(); };
  d.systemDrive = [sys] { return supportDirIsOwn() ? QStringLiteral("/") : sys.systemDrive(); };
  d.home = [sys] {
    return supportDirIsOwn() ? joinPath(torvane::app::supportDir().value_or(QString()), QStringLiteral("home"))
                             : sys.home();
  };
  return PublicHostRootPrefs([] { return torvane::app::supportDir(); }, std::move(d));
}

void PublicHostRootPrefs::load() {
  if (loaded_) return;
  // Set before the read, so a missing or broken file is tried once; the default root then holds
  // until save() is called.
  loaded_ = true;
  try {
    const auto d = supportDir_ ? supportDir_() : std::nullopt;
    if (!d) return;
    QFile f(joinPath(*d, QStringLiteral("public_host_root.json")));
    if (!f.open(QIODevice::ReadOnly)) return;
    const auto j = nlohmann::json::parse(f.readAll().toStdString());
    const auto r = j.find("root");
    if (r == j.end() || !r->is_string()) return;
    const QString t = QString::fromStdString(r->get<std::string>()).trimmed();
    if (!t.isEmpty()) root_ = t;
  } catch (const std::exception& e) {
    AppLog::write(QStringLiteral("public_host_root.json unreadable, the default root is kept: %1").arg(errorOf(e)));
  }
}

void PublicHostRootPrefs::save(const QString& root) {
  const QString t = root.trimmed();
  // A blank text clears the setting. current() falls back to the default, and the file then holds
  // an empty "root", which load() reads as no setting.
  root_ = t.isEmpty() ? std::nullopt : std::optional<QString>(t);
  // Without this, the first current() after a save would read the file and could put its value
  // over the one just set.
  loaded_ = true;
  const auto d = supportDir_ ? supportDir_() : std::nullopt;
  // With no support folder the new root still applies, but only for the life of this object.
  if (!d) return;
  nlohmann::ordered_json j;
  j["root"] = t.toStdString();
  writeFileQuietly(joinPath(*d, QStringLiteral("public_host_root.json")), QByteArray::fromStdString(j.dump()));
}

QString PublicHostRootPrefs::current() {
  load();
  return root_ ? *root_ : defaultRoot();
}

QString PublicHostRootPrefs::defaultRoot() {
  // Picked once: a disk that is mounted or removed later does not move the default root, and the
  // member folders with it, under a running host.
  if (!defaultRootCache_) defaultRootCache_ = pickDefault();
  return *defaultRootCache_;
}

QString PublicHostRootPrefs::pickDefault() const {
  const QString system = drives_.systemDrive ? drives_.systemDrive() : QStringLiteral("/");
  const QStringList fixed = drives_.fixedDrives ? drives_.fixedDrives() : QStringList{};
  const QString drive = pickPublicHostDrive(fixed, system);
  // The top of the system drive is usually not writable for a normal user, so the folder goes into
  // the home there. With "/" as the system drive, a pick of "/data" gives /data/torvane, and a
  // pick of "/" gives torvane in the home.
  if (drive == system) return joinPath(drives_.home ? drives_.home() : QDir::homePath(), QStringLiteral("torvane"));
  return joinPath(drive, QStringLiteral("torvane"));
}

// ---- the section ------------------------------------------------------------------------------

PublicHost::PublicHost(ChatService& owner) : svc_(owner), env_(owner.env()) {}
PublicHost::~PublicHost() = default;

void PublicHost::log(const QString& line) const { svc_.log(line); }
// Member folders belong to a device that works on its own store: neither a guest store nor a
// client of another device may create or share them.
bool PublicHost::owning() const { return !svc_.guestMode() && !svc_.store().isClient(); }

std::optional<QString> PublicHost::root() const {
  const auto r = env_.files().publicHostRoot();
  if (!r || r->trimmed().isEmpty()) return std::nullopt;
  return r->trimmed();
}

// Brings a member's folder into its full state and returns it, or none. The path enters
// memberDirs_ after the last step, so a run that threw or was cut short is repeated from the start
// by the next call; the steps leave alone what is already in place.
QCoro::Task<std::optional<QString>> PublicHost::ensureMemberFolder(int64_t accountId, QString email) {
  // Account 0 is refused because a 0 in an access list matches any account, as refreshGuardRoots
  // reads it.
  if (!owning() || accountId == 0) co_return std::nullopt;
  const auto r = root();
  const auto path = r ? MemberFolder::pathFor(*r, email.trimmed()) : std::nullopt;
  if (!path) co_return std::nullopt;
  // The cached entry counts while root and email still give the same path and the folder is still
  // there. A changed root or a deleted folder leads through the whole sequence again.
  if (const auto it = memberDirs_.find(accountId);
      it != memberDirs_.end() && it->second == *path && QFileInfo(*path).isDir()) {
    co_return *path;
  }
  QPointer<PublicHost> alive(this);
  try {
    if (!QFileInfo(*path).isDir()) {
      if (!QDir().mkpath(*path)) throw std::runtime_error("cannot create " + path->toStdString());
      log(QStringLiteral("§6bz-114 member folder created: ") + *path);
    }
    // On a first run the private folder is in place, with makePrivateDir applied, before the
    // folder around it is shared.
    const QString priv = MemberFolder::privateDirFor(*path);
    if (!QFileInfo(priv).isDir() && !QDir().mkpath(priv))
      throw std::runtime_error("cannot create " + priv.toStdString());
    // Hidden by its dot; the share server never serves the name either.
    makePrivateDir(priv);
    // The member's account only; the owner's own devices withdrawn.
    std::set<int64_t> accounts;
    // shareUserFolder replaces the share's list with exactly these two entries, so an account
    // added in another way is dropped when this runs again.
    accounts.insert(accountId);
    accounts.insert(kOwnDevicesOff);
    co_await shareUserFolder(*path, accounts, QStringLiteral("app"));
    if (!alive) co_return std::nullopt;
    co_await ensureUserFolders(*path, accountId);
    if (!alive) co_return std::nullopt;
    memberDirs_[accountId] = *path;
    co_return *path;
  } catch (const std::exception& e) {
    if (alive) log(QStringLiteral("§6bz-114 member folder ensure failed (%1): %2").arg(email, errorOf(e)));
  }
  co_return std::nullopt;
}

// The owner's counterpart of ensureMemberFolder: no private folder is made, the share has the
// origin "user", and its access list is left with no account.
QCoro::Task<std::optional<QString>> PublicHost::ensureOwnerUserFolder() {
  if (!owning()) co_return std::nullopt;
  const auto r = root();
  const auto path = r ? MemberFolder::pathFor(*r, svc_.selfEmail().value_or(QString())) : std::nullopt;
  if (!path) co_return std::nullopt;
  // "My AI" is tested and not just its parent, so deleting that folder alone is enough to make the
  // steps run again.
  if (ownerUserFolder_ == path && QFileInfo(MemberFolder::myAiDirFor(*path)).isDir()) co_return *path;
  QPointer<PublicHost> alive(this);
  ownerEnsuring_ = true;
  // Clears the flag on each way out, early returns and exceptions included. If it stayed set,
  // ownerMyAiDir() would not start another run.
  struct Done {
    QPointer<PublicHost> host;
    ~Done() {
      if (host) host->ownerEnsuring_ = false;
    }
  } done{alive};
  try {
    if (!QDir().mkpath(*path)) throw std::runtime_error("cannot create " + path->toStdString());
    co_await shareUserFolder(*path, std::set<int64_t>(), QStringLiteral("user"));
    if (!alive) co_return std::nullopt;
    co_await ensureUserFolders(*path, std::nullopt);
    if (!alive) co_return std::nullopt;
    ownerUserFolder_ = *path;
    co_return *path;
  } catch (const std::exception& e) {
    if (alive) log(QStringLiteral("R10 ⑧ owner folder ensure failed: ") + errorOf(e));
  }
  co_return std::nullopt;
}

// For callers that cannot wait. The first call starts ensureOwnerUserFolder in the background and
// returns none; a call after it has finished returns the folder. Callers must therefore take none
// as "not yet" as well as "not possible".
std::optional<QString> PublicHost::ownerMyAiDir() {
  if (!owning()) return std::nullopt;
  const auto r = root();
  const auto path = r ? MemberFolder::pathFor(*r, svc_.selfEmail().value_or(QString())) : std::nullopt;
  if (!path) return std::nullopt;
  if (ownerUserFolder_ != path) {
    // Repeated calls during a run would otherwise each start another one, and these would register
    // the same share side by side.
    if (!ownerEnsuring_) svc_.detach(ensureOwnerUserFolder(), QStringLiteral("ownerMyAiDir"));
    return std::nullopt;
  }
  const QString dir = MemberFolder::myAiDirFor(*path);
  // A folder deleted since the last full run is simply made again here.
  if (!QDir().mkpath(dir)) return std::nullopt;
  return dir;
}

// Makes the share and its access list match what is asked. It can be repeated freely: with a
// suitable share and an equal list, nothing is registered, set or pushed.
QCoro::Task<void> PublicHost::shareUserFolder(QString folder, std::set<int64_t> accounts, QString origin) {
  QPointer<PublicHost> alive(this);
  auto find = [&]() -> std::optional<ShareFolder> {
    for (const ShareFolder& s : env_.service().shareFolders())
      if (samePath(s.path, folder)) return s;
    return std::nullopt;
  };
  std::optional<ShareFolder> share = find();
  // A share of another origin is registered anew when "user" is asked for. When "app" is asked
  // for, an existing share of any origin will do, so the owner's own choice is not overwritten.
  if (!share || (origin == QLatin1String("user") && share->origin != QLatin1String("user"))) {
    co_await env_.service().registerShareAs(folder, origin);
    if (!alive) co_return;
    // The share list must be read again before find() can return the new share and the name it was
    // given.
    co_await env_.service().refreshShares();
    if (!alive) co_return;
    log(QStringLiteral("R10 user folder shared: ") + folder);
    share = find();
  }
  // The access list is keyed by share name, not by path. The folder's own name is the fallback
  // while the share is not listed or has no name.
  const QString name = share && !share->name().isEmpty() ? share->name() : baseName(folder);
  FolderAclStore* acl = env_.service().folderAcl();
  if (!acl) co_return;
  co_await acl->load();
  if (!alive) co_return;
  const AccountSet& now = acl->allowed(name);
  std::set<int64_t> have(now.items().begin(), now.items().end());
  // Compared as sets, so order does not matter and an unchanged list causes no write and no push.
  if (have == accounts) co_return;
  AccountSet next;
  for (int64_t a : accounts) next.insert(a);
  co_await acl->setAllowed(name, next);
  if (!alive) co_return;
  co_await env_.service().pushFolderAcl();
}

// Errors end here with a log line, so the callers still count the folder as ready when only this
// tidying failed. `guestAcct` is none for the owner.
QCoro::Task<void> PublicHost::ensureUserFolders(QString memberDir, std::optional<int64_t> guestAcct) {
  QPointer<PublicHost> alive(this);
  try {
    const QString mine = MemberFolder::myAiDirFor(memberDir);
    if (!QDir().mkpath(mine)) throw std::runtime_error("cannot create " + mine.toStdString());
    co_await migrateLegacyAttachDir(memberDir, guestAcct);
    if (!alive) co_return;
    co_await removeLegacyCloud(memberDir);
  } catch (const std::exception& e) {
    if (alive) log(QStringLiteral("R10 ⑧ user folders ensure failed (%1): %2").arg(memberDir, errorOf(e)));
  }
}

// Moves the old attachment folder into "My AI" and then corrects the paths saved in the chat
// threads. After the move the old folder is gone, so later calls stop at the first test.
QCoro::Task<void> PublicHost::migrateLegacyAttachDir(QString memberDir, std::optional<int64_t> guestAcct) {
  const QString legacy = MemberFolder::legacyAttachDirFor(memberDir);
  if (!QFileInfo(legacy).isDir()) co_return;
  const QString target = MemberFolder::myAiAttachDirFor(memberDir);
  // Two attachment folders are not merged: the old files stay where the threads still point.
  if (QFileInfo::exists(target)) {
    log(QStringLiteral("R10 ⑧ legacy attachments kept, target exists: ") + target);
    co_return;
  }
  // An open store has its threads in memory, and its next save could put the old paths back over
  // the ones rewritten on disk.
  if (guestAcct && guestStores_.count(*guestAcct)) {
    log(QStringLiteral("R10 ⑧ legacy attachments move deferred, store open: ") + legacy);
    co_return;
  }
  QDir().mkpath(parentDir(target));
  // A failed rename throws before any thread file is touched, so the saved paths still fit the
  // files.
  if (!QDir().rename(legacy, target)) throw std::runtime_error("cannot move " + legacy.toStdString());
  log(QStringLiteral("R10 ⑧ legacy attachments moved: ") + legacy + QStringLiteral(" -> ") + target);
  // The replacement works on raw JSON text, so both paths are needed as they look inside a JSON
  // string. dump() escapes and quotes the path, and the substr cuts off the two quotes: /m/a"b/
  // becomes /m/a\"b/.
  auto jsonForm = [](const QString& p) {
    const std::string s = nlohmann::json(p.toStdString()).dump();
    return QString::fromStdString(s.substr(1, s.size() - 2));
  };
  // The closing separator limits the match to files inside the folder; a sibling whose name merely
  // begins the same way is left alone.
  const QString from = jsonForm(legacy + QLatin1Char('/'));
  const QString to = jsonForm(target + QLatin1Char('/'));
  const QString threads = joinPath(MemberFolder::chatDirFor(memberDir), QStringLiteral("chat_threads"));
  for (const QFileInfo& fi : QDir(threads).entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
    // Caught per file, so one unreadable thread does not keep the others from being corrected.
    try {
      QFile f(fi.filePath());
      if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read");
      const QString text = QString::fromUtf8(f.readAll());
      f.close();
      if (!text.contains(from)) continue;
      const auto err = writeFileAtomicOnce(fi.filePath(), QString(text).replace(from, to).toUtf8());
      if (err) throw std::runtime_error(err->toStdString());
    } catch (const std::exception& e) {
      log(QStringLiteral("R10 ⑧ attachment path rewrite failed (%1): %2").arg(fi.filePath(), errorOf(e)));
    }
  }
}

// Takes the old folder back in order: the share, then its access list, then the directory. A
// folder that still has content loses its share but stays on disk.
QCoro::Task<void> PublicHost::removeLegacyCloud(QString memberDir) {
  const QString cloud = MemberFolder::legacyCloudDirFor(memberDir);
  QPointer<PublicHost> alive(this);
  std::optional<ShareFolder> share;
  for (const ShareFolder& s : env_.service().shareFolders())
    if (samePath(s.path, cloud)) share = s;
  if (share) {
    // Taken while the share still exists, since the access list is looked up by this name after
    // the share is gone.
    const QString name = share->name().isEmpty() ? baseName(cloud) : share->name();
    co_await svc_.removeShare(cloud);
    if (!alive) co_return;
    if (FolderAclStore* acl = env_.service().folderAcl()) {
      co_await acl->load();
      if (!alive) co_return;
      if (!acl->allowed(name).empty()) {
        // Entries left behind would apply again to a later share of the same name.
        co_await acl->setAllowed(name, AccountSet());
        if (!alive) co_return;
        co_await env_.service().pushFolderAcl();
        if (!alive) co_return;
      }
    }
    log(QStringLiteral("R10 ⑧ legacy cloud share removed: %1 (%2)").arg(cloud, name));
  }
  // Hidden entries count as content. rmdir refuses a directory that is not empty, so a file that
  // appears after the test is not lost.
  if (QFileInfo(cloud).isDir() && QDir(cloud).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
      QDir().rmdir(cloud)) {
    log(QStringLiteral("R10 ⑧ empty legacy cloud folder deleted: ") + cloud);
  }
}

// Copies the old chat tree and renames it only when the whole copy has succeeded. A failure on the
// way leaves `from` under its name, and the next call copies everything again.
void PublicHost::migrateGuestChat(const QString& from, const QString& to) {
  if (!QFileInfo(from).isDir()) return;
  try {
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks | QDir::System,
                    QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (it.hasNext()) {
      const QString p = it.next();
      const QFileInfo fi = it.fileInfo();
      const QString target = joinPath(to, QDir(from).relativeFilePath(p));
      if (fi.isSymLink()) continue;
      if (fi.isDir()) {
        if (!QDir().mkpath(target)) throw std::runtime_error("cannot create " + target.toStdString());
      } else if (fi.isFile()) {
        QDir().mkpath(parentDir(target));
        // QFile::copy does not overwrite, so a file left by an earlier, unfinished run would
        // otherwise make this one fail.
        QFile::remove(target);
        if (!QFile::copy(p, target)) throw std::runtime_error("cannot copy " + p.toStdString());
      }
    }
    // The new name marks the move as done, since the next call finds no `from`; the old data is
    // kept beside it.
    if (!QDir().rename(from, from + QStringLiteral(".moved"))) throw std::runtime_error("cannot rename the old folder");
    log(QStringLiteral("§6bz-114 R10 guest chat moved: ") + from + QStringLiteral(" → ") + to);
  } catch (const std::exception& e) {
    log(QStringLiteral("§6bz-114 R10 guest chat move failed (%1): %2").arg(from, errorOf(e)));
  }
}

// ---- guest stores -------------------------------------------------------------------------------

QCoro::Task<ChatService*> PublicHost::guestStore(int64_t accountId, bool allowExec, QString email, QString memberDir) {
  // Returns the account's open store, or makes and loads one. An open store counts only while it
  // works in the same member folder; otherwise the new one takes its place in the map and the old
  // one is destroyed. That can happen during another call's wait, hence the QPointer before a
  // store is returned.
  const QString mail = email.trimmed();
  if (auto it = guestStores_.find(accountId); it != guestStores_.end() && it->second->memberDir() == memberDir) {
    ChatService* g = it->second.get();
    // Passed on at each call, so a changed email or exec choice reaches a store that is already
    // open.
    g->setGuestIdentity(mail, allowExec);
    QPointer<ChatService> alive(g);
    co_await g->ensureLoaded();
    co_return alive ? g : nullptr;
  }
  auto store = std::make_unique<ChatService>(svc_.env());
  // Mode, folder and identity have to be set before bindAccount, which loads the store.
  store->setGuestMode(true);
  store->setMemberDir(memberDir);
  store->setGuestIdentity(mail, allowExec);
  ChatService* g = store.get();
  // Entered before the first wait: a second call for the account shares this store.
  guestStores_[accountId] = std::move(store);
  // The callback gets the store before anything is loaded into it, so what it connects is in place
  // during the load.
  if (const auto& made = svc_.guestStoreMade()) made(*g);
  QPointer<ChatService> alive(g);
  co_await g->bindAccount(accountId);
  if (!alive) co_return nullptr;
  // The load read the store's own settings: the host's choice wins.
  g->setGuestIdentity(mail, allowExec);
  co_return g;
}

// Finds the guest store that has the room. Open stores are asked first; after that the member
// folders are searched for the room's thread file, and just the store of the first match is
// opened. None is returned for a thread that is not a room.
QCoro::Task<ChatService*> PublicHost::guestStoreHoldingRoom(QString roomId) {
  if (!owning() || roomId.isEmpty()) co_return nullptr;
  QPointer<PublicHost> alive(this);
  try {
    // Collected first, because guestStores_ may gain or lose entries during the waits, which would
    // upset an iteration over the map itself.
    std::vector<ChatService*> open;
    for (auto& [a, s] : guestStores_) open.push_back(s.get());
    for (ChatService* s : open) {
      QPointer<ChatService> live(s);
      co_await s->ensureLoaded();
      if (!alive) co_return nullptr;
      if (!live) continue;
      const ChatThread* t = s->store().find(roomId);
      if (t && t->isRoom) co_return s;
    }
    // From here on the id becomes part of a file name, and a separator or ".." would lead out of
    // chat_threads.
    if (roomId.contains(QLatin1Char('/')) || roomId.contains(QLatin1Char('\\')) ||
        roomId.contains(QLatin1String(".."))) {
      co_return nullptr;
    }
    const auto r = root();
    if (!r || !QFileInfo(*r).isDir()) co_return nullptr;
    std::optional<QString> folder;
    for (const QFileInfo& fi : QDir(*r).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
      // Other folders under the root, whose names do not look like an email, are not searched.
      if (!MemberFolder::isMemberDirName(baseName(fi.filePath()))) continue;
      const QString file = joinPath(joinPath(MemberFolder::chatDirFor(fi.filePath()), QStringLiteral("chat_threads")),
                                    roomId + QStringLiteral(".json"));
      if (QFileInfo(file).isFile()) {
        folder = fi.filePath();
        break;
      }
    }
    if (!folder) co_return nullptr;
    const QString email = baseName(*folder);
    // The folder's name serves as the email; when no account belongs to it, there is no store to
    // open.
    const auto account = svc_.host().accountForGranteeEmail(email);
    if (!account) co_return nullptr;
    ChatService* g = co_await guestStore(*account, svc_.store().settings().publicHostAllowExec, email, *folder);
    if (!alive || !g) co_return nullptr;
    const ChatThread* t = g->store().find(roomId);
    // A file with the right name is not enough: the loaded thread must exist and be a room.
    co_return t && t->isRoom ? g : nullptr;
  } catch (const std::exception& e) {
    if (alive) log(QStringLiteral("R10 room store lookup failed (%1): %2").arg(roomId, errorOf(e)));
  }
  co_return nullptr;
}

// Ensures the folder first, so on success its share has normally been registered by the time the
// name is looked up. The folder's own name is the fallback.
QCoro::Task<std::optional<std::pair<QString, QString>>> PublicHost::memberDirShare(int64_t accountId, QString email) {
  QPointer<PublicHost> alive(this);
  const auto folder = co_await ensureMemberFolder(accountId, email);
  if (!alive || !folder) co_return std::nullopt;
  QString name;
  for (const ShareFolder& s : env_.service().shareFolders())
    if (samePath(s.path, *folder) && !s.name().isEmpty()) name = s.name();
  if (name.isEmpty()) name = baseName(*folder);
  co_return std::make_pair(name, *folder);
}

QCoro::Task<void> PublicHost::setPublicHostAllowExec(bool value) {
  if (svc_.store().settings().publicHostAllowExec == value) co_return;
  svc_.store().changeSettings([value](ChatSettings& s) { s.publicHostAllowExec = value; });
  // Open stores keep the value they were last given, so they are told here; stores opened later
  // get it through guestStore.
  for (auto& [a, g] : guestStores_) g->setGuestIdentity(g->guestOwnerEmail(), value);
  svc_.store().saveConfig();
  co_return;
}

// ---- guard roots ----------------------------------------------------------------------------------

QStringList PublicHost::refreshGuardRoots() {
  // Rebuilds the folders a guest's turns may use: shares open to the account, the member folder,
  // and room folders inside it. A store that is not a guest's gets an empty list. guestMyAiDir_ is
  // cleared first, so it is set only when there is a member folder.
  guestMyAiDir_.reset();
  if (!svc_.guestMode()) {
    guardRoots_.clear();
    return guardRoots_;
  }
  QStringList roots;
  try {
    const auto account = svc_.store().accountId();
    FolderAclStore* acl = env_.service().folderAcl();
    if (acl) {
      for (const ShareFolder& s : env_.service().shareFolders()) {
        const AccountSet& allowed = acl->allowed(baseName(s.path));
        // A 0 in the list admits the share for any account, even when this store has none yet.
        if ((account && allowed.contains(*account)) || allowed.contains(0)) roots << s.path;
      }
    }
    const std::optional<QString>& member = svc_.memberDir();
    if (member && !member->isEmpty()) {
      roots << *member;
      guestMyAiDir_ = MemberFolder::myAiDirFor(*member);
      // A room's folder counts only inside the member folder: a member may import or restore a
      // room that names any folder of this device.
      for (const ChatThread* t : svc_.store().threads()) {
        const QString f = t->folder.value_or(QString()).trimmed();
        if (!f.isEmpty() && inside(f, *member) && !roots.contains(f)) roots << f;
      }
    }
    // Recomputed at every check of a turn; said when it changes.
    if (roots != guardRoots_ || !guardRootsSaid_) {
      log(QStringLiteral("§18 path guard: acct %1 허용 %2곳").arg(account.value_or(0)).arg(roots.size()));
      guardRootsSaid_ = true;
    }
    guardRoots_ = roots;
  } catch (const std::exception& e) {
    // A failure empties the list, so folders allowed by an earlier run do not stay in force.
    guardRoots_.clear();
    log(QStringLiteral("§18 path guard: 허용 폴더 목록 실패(전부 거부로 둔다) — ") + errorOf(e));
  }
  return guardRoots_;
}

}  // namespace torvane::app::chat
