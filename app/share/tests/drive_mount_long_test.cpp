// A device's WebDAV root mounted for real with rclone on FUSE: device B's disk served on port
// 9800 of B's namespace by a real WebDAV peer (rclone serve webdav), mounted here under a
// temporary base folder, read, written, held open, unmounted with fusermount3.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "app/share/drive_mounter.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;

namespace {

QByteArray fileSha(const QString& path) { return fileSha256(path); }

void writeRandom(const QString& path, qint64 bytes) { ASSERT_TRUE(writeRandomFile(path, bytes)) << path.toStdString(); }

}  // namespace

// Device B's disk served on port 9800 of B's namespace by a real WebDAV peer; A's side mounts it
// under a temporary base folder and always unmounts in the end.
TEST(DriveMount, RcloneMountReadsWritesAndUnmounts) {
  if (::geteuid() != 0 || !QFile::exists(QStringLiteral("/dev/fuse"))) GTEST_SKIP() << "needs root and FUSE";
  ensureQtApp();
  torvane::testkit::Netns ns("drv");
  ASSERT_EQ(ns.exec({"ip", "link", "set", "lo", "up"}), 0);
  torvane::testkit::TempDir tmp("drive-mount");
  const QString disk = QString::fromStdString(tmp.path()) + QStringLiteral("/b");
  const QString base = QString::fromStdString(tmp.path()) + QStringLiteral("/mounts");
  QDir().mkpath(disk + QStringLiteral("/Photos"));
  QDir().mkpath(disk + QString::fromUtf8("/회의 자료"));
  writeRandom(disk + QStringLiteral("/Photos/big.bin"), 8 << 20);
  for (int i = 0; i < 50; ++i) writeRandom(disk + QStringLiteral("/Photos/s%1.bin").arg(i), 4096 + i);
  torvane::testkit::Child peer = torvane::testkit::Child::start({"rclone", "serve", "webdav", disk.toStdString(),
                                                                 "--addr", "0.0.0.0:9800"},
                                                                {}, tmp.path() + "/peer.log", &ns);
  EnterNetns inside(ns);
  ASSERT_TRUE(inside.ok());
  ShareListLimits lim = remoteShareLimits();
  std::optional<QStringList> shares;
  ASSERT_TRUE(waitWithEvents(
      [&] {
        shares = runTask(remoteShares(QStringLiteral("127.0.0.1"), lim));
        return shares && !shares->isEmpty();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(*shares, (QStringList{QStringLiteral("Photos"), QString::fromUtf8("회의 자료")}));

  QStringList opened;
  RcloneMounterEnv env;
  env.baseFolder = base;
  env.cacheBase = QString::fromStdString(tmp.path()) + QStringLiteral("/cache");
  env.commandMs = 180000;  // a loaded machine can keep rclone's mount from being ready for long
  env.open = [&](QUrl u) { opened << u.toLocalFile(); };
  RcloneDriveMounter m(env);
  struct Teardown {
    RcloneDriveMounter& m;
    ~Teardown() {
      for (const DavMount& d : runTask(m.mounts()))
        torvane::testkit::run_program({"fusermount3", "-u", "-z", d.folder.toStdString()});
    }
  } teardown{m};

  // Device names from another account stay inside the base folder and reach rclone as arguments.
  ASSERT_EQ(runTask(m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("../x"))), std::nullopt);
  ASSERT_EQ(runTask(m.mount(QStringLiteral("127.0.0.2"), QStringLiteral("-o allow_other"))), std::nullopt);
  const std::vector<DavMount> mounted = runTask(m.mounts());
  ASSERT_EQ(mounted.size(), 2u);
  EXPECT_EQ(mounted[0].host, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(mounted[0].folder, base + QStringLiteral("/_x"));
  EXPECT_EQ(mounted[1].folder, base + QStringLiteral("/o allow_other"));
  const QString root = mounted[0].folder;

  // B's files read back byte-identical; files written here land on B's disk, also when the
  // unmount follows at once.
  EXPECT_EQ(fileSha(root + QStringLiteral("/Photos/big.bin")), fileSha(disk + QStringLiteral("/Photos/big.bin")));
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(fileSha(root + QStringLiteral("/Photos/s%1.bin").arg(i)),
              fileSha(disk + QStringLiteral("/Photos/s%1.bin").arg(i)))
        << i;
  writeRandom(root + QString::fromUtf8("/회의 자료/new.bin"), 3 << 20);
  const QByteArray written = fileSha(root + QString::fromUtf8("/회의 자료/new.bin"));

  ASSERT_EQ(runTask(m.open(QStringLiteral("127.0.0.1"))), std::nullopt);
  EXPECT_EQ(opened, QStringList{root});

  // A file held open keeps the folder mounted, with the tool's error.
  const int held = ::open((root + QStringLiteral("/Photos/s1.bin")).toLocal8Bit().constData(), O_RDONLY);
  ASSERT_GE(held, 0);
  const std::optional<QString> busy = runTask(m.unmount(QStringLiteral("127.0.0.1")));
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->isEmpty());
  EXPECT_EQ(runTask(m.mounts()).size(), 2u);
  ::close(held);

  EXPECT_EQ(runTask(m.unmount(QStringLiteral("127.0.0.1"))), std::nullopt);
  EXPECT_EQ(fileSha(disk + QString::fromUtf8("/회의 자료/new.bin")), written);
  EXPECT_FALSE(QFileInfo::exists(root));
  EXPECT_EQ(runTask(m.unmount(QStringLiteral("127.0.0.1"))), std::nullopt) << "nothing mounted counts as done";
  EXPECT_EQ(runTask(m.unmount(QStringLiteral("127.0.0.2"))), std::nullopt);
  EXPECT_TRUE(runTask(m.mounts()).empty());

  // Two Connects at once never take one folder: the second finds the first's mount.
  {
    auto first = m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("B"));
    auto second = m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("B"));
    EXPECT_EQ(runTask(std::move(first)), std::nullopt);
    EXPECT_EQ(runTask(std::move(second)), std::nullopt);
    const std::vector<DavMount> once = runTask(m.mounts());
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].folder, base + QStringLiteral("/B"));
    EXPECT_EQ(runTask(m.unmount(QStringLiteral("127.0.0.1"))), std::nullopt);
  }

  // Many files written and the unmount at once: rclone would end with them still in its cache;
  // the unmount waits until every one is on B's disk, under its final name. Each device has a
  // cache folder of its own.
  {
    EXPECT_NE(m.cacheFolder(QStringLiteral("127.0.0.1")), m.cacheFolder(QStringLiteral("127.0.0.2")));
    ASSERT_EQ(runTask(m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("B"))), std::nullopt);
    const QString burst = base + QStringLiteral("/B/Photos/burst");
    ASSERT_TRUE(QDir().mkpath(burst));
    const QString staged = QString::fromStdString(tmp.path()) + QStringLiteral("/staged.bin");
    std::vector<QByteArray> sums;
    for (int i = 0; i < 300; ++i) {
      writeRandom(staged, 65536);
      sums.push_back(fileSha(staged));
      QFile::remove(staged + QStringLiteral(".%1").arg(i));
      ASSERT_TRUE(QFile::rename(staged, staged + QStringLiteral(".%1").arg(i)));
    }
    // Copied as programs save: to a temporary name, renamed when complete.
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(QFile::copy(staged + QStringLiteral(".%1").arg(i), burst + QStringLiteral("/f%1.bin").arg(i)));
    EXPECT_EQ(runTask(m.unmount(QStringLiteral("127.0.0.1"))), std::nullopt);
    EXPECT_EQ(runTask(m.unsentFiles(QStringLiteral("127.0.0.1"))), 0);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(fileSha(disk + QStringLiteral("/Photos/burst/f%1.bin").arg(i)), sums[size_t(i)]) << i;
    EXPECT_EQ(QDir(disk + QStringLiteral("/Photos/burst")).entryList(QDir::Files).size(), 300);
  }

  // With B's server gone a mount ends with an error, never as mounted.
  peer.signal(SIGTERM);
  peer.wait(std::chrono::seconds(20));
  const std::optional<QString> down = runTask(m.mount(QStringLiteral("127.0.0.1"), QStringLiteral("B")));
  EXPECT_TRUE(down.has_value());
  EXPECT_TRUE(runTask(m.mounts()).empty());
}
