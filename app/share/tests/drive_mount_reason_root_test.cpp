// A mount that cannot work says why, at once: no FUSE device, no fusermount3, or rclone's own
// reason from its log while its parent would still wait a minute for the mount.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <fstream>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;

namespace {

// What rclone 1.60 writes to its log when this user may not open /dev/fuse.
const char* const kDeniedLog =
    "2026/12/16 21:14:59 NOTICE: Config file \"/tmp/rct/.config/rclone/rclone.conf\" not found - using defaults\n"
    "2026/12/16 21:14:59 NOTICE: webdav root '': --vfs-cache-mode writes or full is recommended for this remote as "
    "it can't stream\n"
    "2026/12/16 21:14:59 mount helper error: fusermount: failed to open /dev/fuse: Permission denied\n"
    "2026/12/16 21:14:59 Fatal error: failed to mount FUSE fs: fusermount: exit status 1\n";

TEST(DriveMountReason, RcloneLogReadsAsTheReasonAndWhatToDo) {
  struct Case {
    const char* log;
    const char* expected;  // empty: no failure yet
  } cases[] = {
      {kDeniedLog,
       "rclone could not mount the folder: fusermount: failed to open /dev/fuse: Permission denied. This user may not "
       "use /dev/fuse: ask an administrator to open it to users (sudo chmod 0666 /dev/fuse)."},
      {"2026/12/16 21:14:59 Fatal error: failed to mount FUSE fs: fusermount: exec: \"fusermount\": executable file "
       "not found in $PATH\n",
       "rclone could not mount the folder: failed to mount FUSE fs: fusermount: exec: \"fusermount\": executable file "
       "not found in $PATH. Install the fuse3 package (sudo apt install fuse3)."},
      {"2026/12/16 21:14:59 Fatal error: failed to mount FUSE fs: something else\n",
       "rclone could not mount the folder: failed to mount FUSE fs: something else."},
      // Still starting, or a passing error of a mount that works: no reason to stop it.
      {"2026/12/16 21:14:59 NOTICE: Config file not found - using defaults\n", ""},
      {"2026/12/16 21:14:59 ERROR : a.txt: vfs cache: failed to upload\n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rcloneMountFailure(QString::fromUtf8(c.log)).toStdString(), c.expected) << c.log;
}

class DriveMountReasonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureQtApp();
    ASSERT_EQ(ns_.exec({"ip", "link", "set", "lo", "up"}), 0);
    root_ = QString::fromStdString(tmp_.path());
    QDir().mkpath(root_ + QStringLiteral("/disk/Photos"));
    // A real WebDAV peer on the device's port, so that the mount gets past the reachability probe.
    peer_ = torvane::testkit::Child::start({"rclone", "serve", "webdav",
                                            (root_ + QStringLiteral("/disk")).toStdString(), "--addr",
                                            "127.0.0.1:9800"},
                                           {}, tmp_.path() + "/peer.log", &ns_);
    inside_ = std::make_unique<EnterNetns>(ns_);
    ASSERT_TRUE(inside_->ok());
    const ShareListLimits lim = remoteShareLimits();
    ASSERT_TRUE(waitWithEvents(
        [&] {
          const auto shares = runTask(remoteShares(QStringLiteral("127.0.0.1"), lim));
          return shares && !shares->isEmpty();
        },
        std::chrono::seconds(30)))
        << "the WebDAV peer did not answer within 30 s";
    env_.baseFolder = root_ + QStringLiteral("/mounts");
    env_.cacheBase = root_ + QStringLiteral("/cache");
    env_.mountinfo = QStringLiteral("/proc/self/mountinfo");
  }

  torvane::testkit::Netns ns_{"drvwhy"};
  torvane::testkit::TempDir tmp_{"drive-why"};
  QString root_;
  torvane::testkit::Child peer_;
  std::unique_ptr<EnterNetns> inside_;
  RcloneMounterEnv env_;
};

TEST_F(DriveMountReasonRun, AMountThatCannotWorkSaysWhyAndWhatToDo) {
  // rclone as it behaves here when the FUSE device is closed to the user: the reason in its
  // log at once, the parent waiting on for the mount.
  const QString fakeRclone = root_ + QStringLiteral("/rclone");
  {
    std::ofstream f(fakeRclone.toStdString());
    f << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --log-file ] && log=$2; shift; done\n"
      << "cat > \"$log\" <<'EOF'\n"
      << kDeniedLog << "EOF\nexec sleep 120\n";
  }
  ::chmod(fakeRclone.toUtf8().constData(), 0755);
  const QString plainFile = root_ + QStringLiteral("/not-a-device");
  QFile(plainFile).open(QIODevice::WriteOnly);

  struct Case {
    const char* name;
    QString fuseDevice, fusermount, rclone;
    const char* begins;  // what the answer starts with
    const char* todo;    // and what it tells the user to do
  } cases[] = {
      {"no device", root_ + QStringLiteral("/no-fuse"), QStringLiteral("fusermount3"), QStringLiteral("rclone"),
       "This computer has no FUSE device", "sudo modprobe fuse"},
      {"not a device", plainFile, QStringLiteral("fusermount3"), QStringLiteral("rclone"),
       "This computer has no FUSE device", "sudo modprobe fuse"},
      {"no fusermount3", QStringLiteral("/dev/null"), root_ + QStringLiteral("/bin/fusermount3"),
       QStringLiteral("rclone"), "", "sudo apt install fuse3"},
      {"rclone's reason", QStringLiteral("/dev/null"), QStringLiteral("fusermount3"), fakeRclone,
       "rclone could not mount the folder: fusermount: failed to open /dev/fuse: Permission denied",
       "sudo chmod 0666 /dev/fuse"},
  };
  for (const Case& c : cases) {
    RcloneMounterEnv env = env_;
    env.fuseDevice = c.fuseDevice;
    env.fusermount = c.fusermount;
    env.rclone = c.rclone;
    // Far beyond any wait of the test: a reason must come from the checks or the log, not the bound.
    env.commandMs = 600000;
    RcloneDriveMounter m(env);
    const std::optional<QString> device = runTask(m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("B")));
    ASSERT_TRUE(device) << c.name;
    EXPECT_TRUE(device->startsWith(QString::fromUtf8(c.begins))) << c.name << ": " << device->toStdString();
    EXPECT_TRUE(device->contains(QString::fromUtf8(c.todo))) << c.name << ": " << device->toStdString();
    const ShareMount share = runTask(m.mountShare(QStringLiteral("127.0.0.1"), QStringLiteral("Photos"),
                                                  QStringLiteral("Photos")));
    EXPECT_FALSE(share.folder) << c.name;
    EXPECT_TRUE(share.error.contains(QString::fromUtf8(c.todo))) << c.name << ": " << share.error.toStdString();
    // Nothing is left mounted, and no empty mount folder stays behind.
    EXPECT_TRUE(runTask(m.mounts()).empty()) << c.name;
    EXPECT_TRUE(QDir(env.baseFolder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot)) << c.name;
  }
}

}  // namespace
