// The app among other local users of the machine (a second real user, made and removed here):
// its personal files are theirs to read neither when the app makes them nor when an earlier
// version left them open, and the link socket hands no link to a socket or folder of theirs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_start.h"
#include "app/core/oidc_deeplink.h"
#include "app/core/owner_only.h"
#include "app/core/platform/link_channel.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"
#include "support/app_rig.h"
#include "support/local_user.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

int modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

uid_t ownerOf(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st.st_uid;
}

void writeBytes(const QString& path, const QByteArray& bytes, int mode) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::ofstream(path.toStdString(), std::ios::binary) << bytes.toStdString();
  ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

constexpr QFileDevice::Permissions kPassable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Whether the other user can read `path` (0: yes, 1: refused, 2: other failure).
int theyRead(LocalUser& other, const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  const pid_t pid = other.start([&] {
    const int fd = ::open(p.constData(), O_RDONLY);
    if (fd >= 0) return 0;
    return errno == EACCES ? 1 : 2;
  });
  return other.wait(pid, 30s);
}

TEST(AppLocalFiles, AnOpenSupportFolderOfAnEarlierVersionIsTheUsersAloneAfterTheStart) {
  LocalUser other;
  if (!other.ok()) GTEST_SKIP() << other.error();
  AppRig rig;
  const QString dir = rig.support();
  // Every folder on the way is passable, as a home folder often is: only the modes below count.
  for (QString up = dir; up.size() > 1; up = QFileInfo(up).absolutePath())
    if (ownerOf(up) == 0 && up.startsWith(QDir::tempPath() + "/")) QFile::setPermissions(up, kPassable);
  Session s;
  s.accountId = 34;
  s.userId = 56;
  s.email = QStringLiteral("ann@example.test");
  session::saveSession(dir, s);
  writeBytes(dir + "/qo_client.log", "[t] app: start\n", 0644);
  writeBytes(dir + "/" + OidcDeepLink::kPendingFile, R"({"state":"S","verifier":"V"})", 0644);
  writeBytes(dir + "/qo_recordings/meeting-1.m4a", "audio", 0644);
  writeBytes(dir + "/chat/store/rooms/r1.json", "{}", 0664);
  writeBytes(dir + "/tools/run.sh", "#!/bin/sh\n", 0755);
  QTemporaryDir outside;
  writeBytes(outside.path() + "/shared.txt", "not the app's", 0644);
  QFile::link(outside.path() + "/shared.txt", dir + "/shared.lnk");
  writeBytes(dir + "/theirs.txt", "theirs", 0644);
  ASSERT_EQ(::chown(QFile::encodeName(dir + "/theirs.txt").constData(), other.uid(), other.gid()), 0);
  for (const QString& d :
       {dir, dir + "/qo_recordings", dir + "/chat", dir + "/chat/store", dir + "/chat/store/rooms", dir + "/tools"})
    ::chmod(QFile::encodeName(d).constData(), 0755);
  ::chmod(QFile::encodeName(dir + "/" + session::kSessionFile).constData(), 0644);
  // The fixture shows the fault: as left, the other user reads the session.
  ASSERT_EQ(theyRead(other, dir + "/" + session::kSessionFile), 0);

  AppShell shell;
  AppStartEnv env;
  env.state = &rig.state();
  env.shell = &shell;
  env.supportDir = [dir] { return std::optional<QString>(dir); };
  env.loadLocale = [] {};
  env.migrateSupportDir = [](const QString&) {};
  env.log = [](QString) {};
  AppStart start({"torvane"}, env);
  runTask(start.run());
  ASSERT_TRUE(rig.settle());

  const std::pair<QString, int> modes[] = {
      {dir, 0700},
      {dir + "/" + session::kSessionFile, 0600},
      {dir + "/qo_client.log", 0600},
      {dir + "/" + OidcDeepLink::kPendingFile, 0600},
      {dir + "/qo_recordings", 0700},
      {dir + "/qo_recordings/meeting-1.m4a", 0600},
      {dir + "/chat/store/rooms", 0700},
      {dir + "/chat/store/rooms/r1.json", 0600},
      {dir + "/tools/run.sh", 0700},
      // Not the app's: a link's target and the other user's own file stay as they were.
      {outside.path() + "/shared.txt", 0644},
      {dir + "/theirs.txt", 0644},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(path), mode) << path.toStdString();
  for (const QString& f : {dir + "/" + session::kSessionFile, dir + "/qo_client.log",
                           dir + "/" + OidcDeepLink::kPendingFile, dir + "/qo_recordings/meeting-1.m4a"})
    EXPECT_EQ(theyRead(other, f), 1) << f.toStdString();
}

TEST(AppLocalFiles, AFreshSupportFolderAndWhatTheAppWritesThereAreOwnerOnly) {
  QTemporaryDir base;
  QFile::setPermissions(base.path(), kPassable);
  const QString dir = base.path() + "/data/Torvane";
  const mode_t was = owner_only::restrictNewFiles();
  setSupportDirOverride(dir);
  ASSERT_EQ(supportDir(), dir);
  AppLog log([dir] { return std::optional<QString>(dir); }, nullptr);
  runTask(log.log(QStringLiteral("app: start")));
  Session s;
  s.accountId = 7;
  s.email = QStringLiteral("ann@example.test");
  session::saveSession(dir, s);
  QDir().mkpath(dir + "/qo_recordings");
  setSupportDirOverride(std::nullopt);
  ::umask(was);
  const std::pair<QString, int> modes[] = {
      {base.path() + "/data", 0700},  {dir, 0700},
      {dir + "/qo_client.log", 0600}, {dir + "/" + session::kSessionFile, 0600},
      {dir + "/qo_recordings", 0700},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(path), mode) << path.toStdString();
}

// A listening socket of the other user at `path`, made in a child that relays what reaches it.
struct TheirSocket {
  int report[2] = {-1, -1}, ask[2] = {-1, -1};
  pid_t pid = -1;
  LocalUser& other;
  TheirSocket(LocalUser& o, const QString& folder, const QString& path) : other(o) {
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(ask), 0);
    const QByteArray f = QFile::encodeName(folder), p = QFile::encodeName(path);
    pid = other.start([&] {
      ::mkdir(f.constData(), 0777);
      ::chmod(f.constData(), 0777);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(p.size()));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return 5;
      ::chmod(p.constData(), 0777);
      return relayQueued(fd, ask[0], report[1]);
    });
    EXPECT_EQ(readByte(report[0], 60000), 'B') << "the other user's socket is not up";
  }
  std::string received() { return collectQueued(ask[1], report[0]); }
  ~TheirSocket() {
    other.stop(pid);
    for (int fd : {report[0], report[1], ask[0], ask[1]}) ::close(fd);
  }
};

// The environment of one case, put back afterwards.
struct EnvVar {
  QByteArray name, old;
  bool had;
  EnvVar(const char* n, const std::optional<QString>& value)
      : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
    if (value)
      qputenv(n, value->toUtf8());
    else
      qunsetenv(n);
  }
  ~EnvVar() {
    if (had)
      qputenv(name.constData(), old);
    else
      qunsetenv(name.constData());
  }
};

TEST(AppLocalLinkSocket, NoLinkReachesASocketOrFolderOfAnotherUser) {
  LocalUser other;
  if (!other.ok()) GTEST_SKIP() << other.error();
  ensureQtApp();
  QTemporaryDir base;
  QFile::setPermissions(base.path(), kPassable);
  const QString tmp = base.path() + "/tmp";
  QDir().mkpath(tmp);
  ::chmod(QFile::encodeName(tmp).constData(), 01777);
  // A support folder whose socket path is too long for a socket address.
  const QString support = base.path() + "/" + QString(110, QLatin1Char('s'));
  QDir().mkpath(support);
  const QString link = QStringLiteral("torvane://oauth/done?app_state=S");
  EnvVar tmpdir("TMPDIR", tmp);

  {
    // No runtime folder: the socket stays in the support folder, whatever the other user put in
    // the temporary folder under the names earlier versions used.
    EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
    const QString path = LinkChannel::socketPath(support);
    EXPECT_TRUE(path.startsWith(support + "/")) << path.toStdString();
    const QString digestName = QFileInfo(path).fileName();
    TheirSocket old(other, tmp, tmp + QStringLiteral("/torvane-%1-").arg(::getuid()) + digestName);
    TheirSocket folder(other, tmp + QStringLiteral("/torvane-%1").arg(::getuid()),
                       tmp + QStringLiteral("/torvane-%1/").arg(::getuid()) + digestName);
    LinkChannel first(path);
    ASSERT_EQ(first.claim(link), LinkChannel::Role::primary);
    EXPECT_EQ(modeOf(path) & 0777, 0700);
    EXPECT_EQ(ownerOf(path), ::getuid());
    QStringList got;
    QObject::connect(&first, &LinkChannel::linkReceived, [&](const QString& l) { got << l; });
    LinkChannel second(path);
    EXPECT_EQ(second.claim(link), LinkChannel::Role::handedOver);
    EXPECT_TRUE(waitWithEvents([&] { return got.size() == 1; }, 30s)) << "the first start got no link";
    EXPECT_EQ(got.value(0), link);
    EXPECT_EQ(old.received(), "");
    EXPECT_EQ(folder.received(), "");
  }
  {
    // A runtime folder that is the other user's, their socket in it: no channel, nothing handed.
    const QString theirs = tmp + "/their-runtime";
    EnvVar runtime("XDG_RUNTIME_DIR", theirs);
    const QString path = QDir(theirs).filePath(QFileInfo(LinkChannel::socketPath(support)).fileName());
    TheirSocket squat(other, theirs, path);
    ASSERT_EQ(LinkChannel::socketPath(support), path);
    LinkChannel ch(path);
    EXPECT_EQ(ch.claim(link), LinkChannel::Role::alone);
    EXPECT_FALSE(ch.listening());
    EXPECT_EQ(squat.received(), "");
  }
}

}  // namespace
