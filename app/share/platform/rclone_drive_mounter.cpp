/*
 * Mounts devices and single shares through the rclone and fusermount programs and treats the mount
 * table as the truth about what is mounted. A mount takes the lock, looks for an existing one,
 * checks FUSE, asks the device whether it answers, picks a free folder and runs rclone. An unmount
 * takes the same lock, waits for unsent files, runs fusermount and reads the table again. No list
 * of mounts is kept in memory, so those made by an earlier run of the app are found too. Errors
 * come back as text for the user.
 */
#include "app/share/platform/rclone_drive_mounter.h"

#include <QCoroProcess>
#include <QDesktopServices>
#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "app/core/app_error.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/overlay_address.h"
#include "app/share/net_drive.h"

namespace torvane::app {

namespace {

// The code stays -1 unless the program ended normally or its mount was seen; when it could not
// start or ran out of time, output holds that reason instead.
struct Ran {
  bool started = false;
  int code = -1;
  QString output;  // stdout, a line feed and stderr, trimmed
};

// The time limit counts once for starting and once more for finishing. Arguments are taken by
// value, because the coroutine goes on after the caller's temporaries are gone.
QCoro::Task<Ran> run(QString program, QStringList args, int ms) {
  QProcess p;
  p.setProgram(program);
  p.setArguments(args);
  Ran r;
  p.start();
  if (!co_await qCoro(p).waitForStarted(std::chrono::milliseconds(ms))) {
    r.output = program + QStringLiteral(": ") + p.errorString();
    co_return r;
  }
  r.started = true;
  const bool ended = co_await qCoro(p).waitForFinished(std::chrono::milliseconds(ms));
  if (!ended) {
    // Waits for the killed process here, where the coroutine can suspend; QProcess's destructor
    // would otherwise block the thread until it ended.
    p.kill();
    co_await qCoro(p).waitForFinished(std::chrono::milliseconds(5000));
    r.output = program + QStringLiteral(" did not finish in time");
    co_return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = (QString::fromLocal8Bit(p.readAllStandardOutput()) + QLatin1Char('\n') +
              QString::fromLocal8Bit(p.readAllStandardError()))
                 .trimmed();
  co_return r;
}

// `rclone mount --daemon`: the parent waits up to a minute for the mount to appear, and a child
// that failed says why only in its log. The log and the mount table are read while it runs.
QCoro::Task<Ran> runMountCommand(QString program, QStringList args, int ms, QString logFile,
                                 std::function<bool()> mounted) {
  QProcess p;
  p.setProgram(program);
  p.setArguments(args);
  Ran r;
  p.start();
  if (!co_await qCoro(p).waitForStarted(std::chrono::milliseconds(ms))) {
    r.output = program + QStringLiteral(": ") + p.errorString();
    co_return r;
  }
  r.started = true;
  QElapsedTimer took;
  took.start();
  // A log that does not exist yet reads as no failure, so the loop below goes on waiting.
  auto logged = [&] {
    QFile f(logFile);
    return f.open(QIODevice::ReadOnly) ? rcloneMountFailure(QString::fromUtf8(f.readAll())) : QString();
  };
  // Each round waits up to 100 ms for the parent, then looks at the mount table, then at the log
  // and the clock. The order matters: a mount that has appeared counts as success even when the
  // time is up.
  for (;;) {
    if (co_await qCoro(p).waitForFinished(std::chrono::milliseconds(100))) {
      r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
      const QString why = logged();
      // The log's reason comes before the program's own output, which may say nothing about a
      // failed child.
      r.output = !why.isEmpty() ? why
                                : (QString::fromLocal8Bit(p.readAllStandardOutput()) + QLatin1Char('\n') +
                                   QString::fromLocal8Bit(p.readAllStandardError()))
                                      .trimmed();
      co_return r;
    }
    if (mounted()) {
      // The parent ends once it has seen the mount.
      if (co_await qCoro(p).waitForFinished(std::chrono::milliseconds(5000)) && p.exitStatus() == QProcess::NormalExit)
        r.code = p.exitCode();
      else
        r.code = 0;
      co_return r;
    }
    const QString why = logged();
    // A fatal line in the log ends the wait at once, rather than after the rest of the time limit.
    if (!why.isEmpty() || took.elapsed() >= ms) {
      p.kill();
      co_await qCoro(p).waitForFinished(std::chrono::milliseconds(5000));
      r.output = !why.isEmpty() ? why : program + QStringLiteral(" did not finish in time");
      co_return r;
    }
  }
}

// Nothing left in the folder, and nothing mounted on it.
void removeEmpty(const QString& folder) { QDir().rmdir(folder); }

}  // namespace

// The checks run from the device's existence to the right to use it to the helper program, so the
// advice fits the first thing that is wrong.
QString fuseProblem(const RcloneMounterEnv& env) {
  const QByteArray dev = QFile::encodeName(env.fuseDevice);
  struct stat st {};
  if (::stat(dev.constData(), &st) != 0 || !S_ISCHR(st.st_mode))
    return QStringLiteral(
               "This computer has no FUSE device (%1), so shared folders cannot be mounted. Load the fuse "
               "module (sudo modprobe fuse) and try again.")
        .arg(env.fuseDevice);
  if (::access(dev.constData(), R_OK | W_OK) != 0)
    return QStringLiteral(
               "This user may not use the FUSE device %1, so shared folders cannot be mounted. Ask an "
               "administrator to open it to users (sudo chmod 0666 %1) and try again.")
        .arg(env.fuseDevice);
  // A bare name is searched in PATH; the second test takes the setting as a path to the program.
  if (QStandardPaths::findExecutable(env.fusermount).isEmpty() && !QFileInfo(env.fusermount).isExecutable())
    return QStringLiteral(
               "%1 is missing, so shared folders cannot be mounted. Install the fuse3 package (sudo apt "
               "install fuse3) and try again.")
        .arg(env.fusermount);
  return {};
}

// Takes the first line of each kind and prefers the helper's text, which names the cause, to the
// fatal line. For "Fatal error: x" the 13 characters of the prefix are cut and x remains.
QString rcloneMountFailure(const QString& log) {
  // Lines read "2026/12/16 21:14:59 <level>: <text>" or "... Fatal error: <text>".
  static const QRegularExpression kStamp(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "));
  QString fatal, helper;
  for (QString line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    line = line.trimmed().remove(kStamp);
    if (line.startsWith(QLatin1String("Fatal error: ")) && fatal.isEmpty()) fatal = line.mid(13);
    if (line.startsWith(QLatin1String("mount helper error: ")) && helper.isEmpty()) helper = line.mid(20);
  }
  // A helper error alone is not yet a failure. The mount loop kills rclone as soon as this
  // function returns text, so it waits for the fatal line.
  if (fatal.isEmpty()) return {};
  const QString why = !helper.isEmpty() ? helper : fatal;
  // The permission case is tested before the general /dev/fuse case, which would match it as well.
  // "ermission denied" fits either case of the first letter.
  QString advice;
  if (why.contains(QLatin1String("/dev/fuse")) && why.contains(QLatin1String("ermission denied")))
    advice = QStringLiteral(
        " This user may not use /dev/fuse: ask an administrator to open it to users (sudo chmod "
        "0666 /dev/fuse).");
  else if (why.contains(QLatin1String("/dev/fuse")))
    advice = QStringLiteral(" FUSE is not available: load the fuse module (sudo modprobe fuse).");
  else if (why.contains(QLatin1String("fusermount")) && why.contains(QLatin1String("not found")))
    advice = QStringLiteral(" Install the fuse3 package (sudo apt install fuse3).");
  else if (why.contains(QLatin1String("not empty")))
    advice = QStringLiteral(" Empty the folder or choose another one.");
  return QStringLiteral("rclone could not mount the folder: ") + why +
         (why.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + advice;
}

QString davDeviceName(const QString& host) { return QStringLiteral("torvane:") + host + QStringLiteral("@9800"); }

QString davShareDeviceName(const QString& host, const QString& share) {
  return davDeviceName(host) + QLatin1Char('/') + share;
}

// Fills in the two folders whose defaults depend on the user's home; values already set are kept.
RcloneDriveMounter::RcloneDriveMounter(RcloneMounterEnv env) : env_(std::move(env)) {
  if (env_.baseFolder.isEmpty()) env_.baseFolder = QDir::homePath() + QStringLiteral("/Torvane");
  if (env_.cacheBase.isEmpty())
    env_.cacheBase = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                     QStringLiteral("/torvane/mounts");
}

// Turns the key into one folder name: ASCII letters, digits and dots stay, the rest becomes "_".
// The share key nas/docs gives nas_docs, so the slash makes no subfolder. Changing this mapping
// would leave the unsent files of earlier mounts behind in folders no longer used.
QString RcloneDriveMounter::cacheFolder(const QString& host) const {
  QString name;
  for (const QChar c : host)
    name += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') ? c : QLatin1Char('_');
  return QDir(env_.cacheBase).filePath(name);
}

// Counts the entries in rclone's vfsMeta folder whose JSON has "Dirty" set to true. A missing
// folder gives 0, and a file that cannot be opened or parsed is not counted.
QCoro::Task<int> RcloneDriveMounter::unsentFiles(QString host) const {
  int n = 0;
  QElapsedTimer slice;
  slice.start();
  QDirIterator it(cacheFolder(host) + QStringLiteral("/vfsMeta"), QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly)) {
      const nlohmann::json meta = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
      if (meta.is_object() && meta.value("Dirty", false)) ++n;
    }
    // After 4 ms of work the event loop gets a turn, so a large cache does not freeze the app.
    if (slice.elapsed() >= 4) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      slice.restart();
    }
  }
  co_return n;
}

// Returns when the cache is clean or the wait is over, without telling which. With a 200 ms poll,
// a clean cache takes three counts and two pauses, about 400 ms.
QCoro::Task<void> RcloneDriveMounter::uploadsSent(QString host) {
  QElapsedTimer waited;
  waited.start();
  // rclone marks a file a moment after its close returns: nothing unsent three times in a row,
  // a poll apart.
  int clean = 0;
  while (clean < 3 && waited.elapsed() < env_.uploadWaitMs) {
    // One dirty file sets the count back to 0, so the three clean looks must follow one another.
    clean = co_await unsentFiles(host) == 0 ? clean + 1 : 0;
    if (clean < 3) co_await QCoro::sleepFor(std::chrono::milliseconds(env_.uploadPollMs));
  }
}

std::vector<MountEntry> RcloneDriveMounter::ownMounts() const {
  // The table names folders with their links resolved; a mount point itself is never looked at
  // (a dead mount would hang the look).
  const QString base = QDir::cleanPath(env_.baseFolder);
  // Empty when the base folder does not exist. The test below needs that guard, since a mount on
  // "/" has an empty parent and would match.
  const QString real = QFileInfo(base).canonicalFilePath();
  std::vector<MountEntry> out;
  for (MountEntry& m : readMountinfo(env_.mountinfo)) {
    if (m.fsType != QLatin1String("fuse.rclone")) continue;
    // Just the direct parent counts, so deeper mounts are left out. The lower bound of 0 is there
    // because left(-1) would return the whole string.
    const QString parent = m.mountPoint.left(std::max<qsizetype>(m.mountPoint.lastIndexOf(QLatin1Char('/')), 0));
    if (parent == base || (!real.isEmpty() && parent == real)) out.push_back(std::move(m));
  }
  return out;
}

// Cuts the host out of the source: "torvane:nas@9800" has 16 characters, less 8 and 5 leaves the 3
// of "nas". A share's source goes on after @9800 and so fails the suffix test.
std::vector<DavMount> RcloneDriveMounter::mountedNow() const {
  std::vector<DavMount> out;
  const QString prefix = QStringLiteral("torvane:"), suffix = QStringLiteral("@9800");
  for (const MountEntry& m : ownMounts())
    if (m.source.startsWith(prefix) && m.source.endsWith(suffix))
      out.push_back({m.source.mid(prefix.size(), m.source.size() - prefix.size() - suffix.size()), m.mountPoint});
  return out;
}

QCoro::Task<std::vector<DavMount>> RcloneDriveMounter::mounts() { co_return mountedNow(); }

// Tries the name itself, then "name (2)", "name (3)" and so on, until one is missing or is an
// empty folder.
QString RcloneDriveMounter::freeFolder(const QString& label) const {
  const QString name = safeFolderName(label);
  std::vector<QString> taken;
  for (const DavMount& m : mountedNow()) taken.push_back(m.folder);
  for (int i = 1;; ++i) {
    const QString candidate = QDir(env_.baseFolder).filePath(i == 1 ? name : name + QStringLiteral(" (%1)").arg(i));
    // Compared by name before the disk is touched, because looking into a dead mount could hang.
    if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
    const QFileInfo fi(candidate);
    // Hidden files count as content too, so a folder with just a dot file in it is passed over.
    if (!fi.exists() || (fi.isDir() && QDir(candidate).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)))
      return candidate;
  }
}

QCoro::Task<void> RcloneDriveMounter::lock() {
  // Tested again after a wake: unlock clears the flag but does not hand the lock over, so another
  // caller may have taken it first.
  while (locked_) {
    OnceWakeup w{std::chrono::hours(1)};
    waiting_.push_back(&w);
    co_await w.wait();
  }
  locked_ = true;
}

void RcloneDriveMounter::unlock() {
  // Cleared before the wake, so that a waiter resumed from it finds the lock free. One waiter is
  // woken, the one that has waited longest.
  locked_ = false;
  if (!waiting_.empty()) {
    OnceWakeup* w = waiting_.front();
    waiting_.pop_front();
    w->wake();
  }
}

// Returns nothing on success and an error text otherwise. The lock is held to the end, so the
// check for an existing mount and the choice of folder still hold when rclone runs.
QCoro::Task<std::optional<QString>> RcloneDriveMounter::mount(QString host, QString label) {
  co_await lock();
  // Releases the lock at whichever co_return is taken, and also when an exception leaves the
  // coroutine.
  struct Unlock {
    RcloneDriveMounter* m;
    ~Unlock() { m->unlock(); }
  } unlocker{this};
  // A host that is already mounted counts as success, and its folder stays where it is whatever
  // the label says.
  for (const DavMount& m : mountedNow())
    if (m.host == host) co_return std::nullopt;
  if (const QString problem = fuseProblem(env_); !problem.isEmpty()) co_return problem;
  // rclone mounts a device that does not answer all the same: ask it first.
  try {
    // The list itself is not used; what matters is that the call did not throw.
    co_await BackupEngine::propfindShares(host, remoteShareLimits());
  } catch (const AppError& e) {
    co_return QStringLiteral("Cannot reach %1: %2").arg(host, e.message());
  }
  QString folder = freeFolder(label);
  QString devname = davDeviceName(host);
  QString url = QStringLiteral("http://") + hostAuthority(host) + QLatin1Char('/');
  co_return co_await runMount(std::move(devname), std::move(url), std::move(host), std::move(folder));
}

// Reads the table anew at each call. The source must equal the --devname given to rclone, so
// another mount on the same folder is not taken for this one.
bool RcloneDriveMounter::listed(const QString& devname, const QString& folder) const {
  for (const MountEntry& m : readMountinfo(env_.mountinfo))
    if (m.fsType == QLatin1String("fuse.rclone") && m.source == devname && m.mountPoint == folder) return true;
  return false;
}

QCoro::Task<std::optional<QString>> RcloneDriveMounter::runMount(QString devname, QString url, QString cacheKey,
                                                                 QString folder) {
  if (!QDir().mkpath(folder)) co_return QStringLiteral("Cannot make the folder ") + folder;
  const QString cache = cacheFolder(cacheKey);
  const QString logFile = QDir(cache).filePath(QStringLiteral("rclone-mount.log"));
  QDir().mkpath(cache);
  // An old log could hold a fatal line of an earlier run, which runMountCommand would read as this
  // run's failure and kill rclone.
  QFile::remove(logFile);
  QStringList args;
  // ":webdav:" is a remote made up on the command line, so no rclone configuration is needed. The
  // "--" before it ends the options.
  args << QStringLiteral("mount") << QStringLiteral("--daemon") << QStringLiteral("--devname") << devname
       << QStringLiteral("--vfs-cache-mode")
       << QStringLiteral("writes")
       // written files go up 5 s after close: a file renamed while it is being sent keeps its
       // old name on the device, and programs that save to a temporary name rename at once
       << QStringLiteral("--vfs-write-back")
       << QStringLiteral("5s")
       // a cache of its own: what an ended mount left unsent goes to this device only
       << QStringLiteral("--cache-dir") << cache << QStringLiteral("--log-file") << logFile
       << QStringLiteral("--webdav-url") << url << QStringLiteral("--") << QStringLiteral(":webdav:") << folder;
  // The callback refers to devname and folder in this coroutine's frame, which lives until the
  // command has returned.
  const Ran r = co_await runMountCommand(env_.rclone, args, env_.commandMs, logFile,
                                         [&] { return listed(devname, folder); });
  // Read once more, since exit code 0 alone does not prove the mount.
  const bool mounted = listed(devname, folder);
  if (r.started && r.code == 0 && mounted) co_return std::nullopt;
  // The folder goes only when nothing is mounted on it, and rmdir leaves it alone if it has
  // content.
  if (!mounted) removeEmpty(folder);
  if (!r.output.isEmpty()) co_return r.output;
  if (r.code != 0) co_return QStringLiteral("rclone mount failed (exit code %1)").arg(r.code);
  co_return QStringLiteral("The mount did not appear in the mount table");
}

// Follows the same steps as mount but reports the folder, as the caller needs the path. An
// existing mount of the share gives back its mount point.
QCoro::Task<ShareMount> RcloneDriveMounter::mountShare(QString host, QString share, QString label) {
  co_await lock();
  struct Unlock {
    RcloneDriveMounter* m;
    ~Unlock() { m->unlock(); }
  } unlocker{this};
  QString devname = davShareDeviceName(host, share);
  for (const MountEntry& m : ownMounts())
    if (m.source == devname) co_return ShareMount{m.mountPoint, QString()};
  if (const QString problem = fuseProblem(env_); !problem.isEmpty()) co_return ShareMount{std::nullopt, problem};
  // rclone mounts a share that does not answer all the same: ask it first.
  int status = 0;
  const ShareListLimits limits = remoteShareLimits();
  try {
    status = co_await BackupEngine::probeShare(host, share, limits);
  } catch (const AppError& e) {
    co_return ShareMount{std::nullopt, QStringLiteral("Cannot reach %1: %2").arg(host, e.message())};
  }
  // 207 is Multi-Status, the WebDAV answer to a successful PROPFIND. Another status means the
  // device was reached but did not list the share.
  if (status != 207)
    co_return ShareMount{std::nullopt, QStringLiteral("The share %1 answered HTTP %2").arg(share).arg(status)};
  QString folder = freeFolder(label);
  // Percent-encoding makes the share a single path segment: "my docs" becomes "my%20docs", and a
  // slash in it would be encoded as well. "@" stays as it is.
  QString url = QStringLiteral("http://") + hostAuthority(host) + QLatin1Char('/') +
                QString::fromLatin1(QUrl::toPercentEncoding(share, "@")) + QLatin1Char('/');
  // Host and share together, so the share's mount gets a cache folder apart from the device's.
  QString cacheKey = host + QLatin1Char('/') + share;
  const std::optional<QString> error = co_await runMount(devname, std::move(url), std::move(cacheKey), folder);
  if (error) co_return ShareMount{std::nullopt, *error};
  co_return ShareMount{folder, QString()};
}

// Ends the device mounts of the host; share mounts are not in mountedNow and stay. A host without
// a mount is no error. The lock is held during the upload wait, so other mounts and unmounts may
// be delayed by up to uploadWaitMs.
QCoro::Task<std::optional<QString>> RcloneDriveMounter::unmount(QString host) {
  co_await lock();
  struct Unlock {
    RcloneDriveMounter* m;
    ~Unlock() { m->unlock(); }
  } unlocker{this};
  std::optional<QString> error;
  for (const DavMount& m : mountedNow()) {
    if (m.host != host) continue;
    // Past the wait the files stay in this device's cache, sent at its next mount.
    co_await uploadsSent(host);
    QStringList args;
    args << QStringLiteral("-u") << QStringLiteral("--") << m.folder;
    const Ran r = co_await run(env_.fusermount, args, env_.commandMs);
    bool still = false;
    // The table decides whether the unmount worked, not fusermount's exit code.
    for (const DavMount& n : mountedNow())
      if (n.folder == m.folder) still = true;
    if (still) {
      // The first error is kept while the loop goes on with the host's other mounts.
      if (!error) error = r.output.isEmpty() ? QStringLiteral("The folder stays mounted: ") + m.folder : r.output;
    } else {
      removeEmpty(m.folder);
    }
  }
  co_return error;
}

// Takes no lock, as it changes nothing. A handler set in env_ gives no result, so its call counts
// as success; QDesktopServices does report a failure.
QCoro::Task<std::optional<QString>> RcloneDriveMounter::open(QString host) {
  for (const DavMount& m : mountedNow())
    if (m.host == host) {
      const QUrl url = QUrl::fromLocalFile(m.folder);
      if (env_.open)
        env_.open(url);
      else if (!QDesktopServices::openUrl(url))
        co_return QStringLiteral("No file manager opened ") + m.folder;
      co_return std::nullopt;
    }
  co_return QStringLiteral("Not mounted: ") + host;
}

}  // namespace torvane::app
