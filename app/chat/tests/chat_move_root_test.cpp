// Room folders moved onto another file system (a tmpfs this test mounts in its own mount
// namespace): the rename fails with EXDEV, the folder is copied and the old one kept as .bak-.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::ChatFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;

// Before main, while the process has one thread: a private mount namespace of its own.
const bool kPrivateMounts = [] {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

struct TmpfsFixture : ChatFixture {
  QString other;
  bool mounted = false;
  TmpfsFixture() {
    other = path("tmpfs");
    QDir().mkpath(other);
    mounted = mount("tmpfs", QFile::encodeName(other).constData(), "tmpfs", 0, "size=16m") == 0;
    runTask(svc->bindAccount(7));
    svc->folders().rootPrefs().save(path("projects"));
  }
  ~TmpfsFixture() {
    if (mounted) umount2(QFile::encodeName(other).constData(), MNT_DETACH);
  }
};

TEST(ChatMoveAcrossFileSystems, RootMoveAndTreeMoveCopyAndKeepABackup) {
  if (!kPrivateMounts) GTEST_SKIP() << "needs root for a private mount namespace";
  TmpfsFixture f;
  ASSERT_TRUE(f.mounted);
  runTask(f.svc->store().newRoom(QStringLiteral("Across")));
  const QString id = f.svc->store().currentId().value();
  writeText(f.path("projects/Across/notes/a.txt"), "note");
  const auto [moved, failed] = runTask(f.svc->folders().moveRoomsToNewRoot(f.path("projects"), f.other));
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(f.svc->store().find(id)->folder, f.other + "/Across");
  EXPECT_EQ(readText(f.other + "/Across/notes/a.txt"), QByteArray("note"));
  const QStringList baks = QDir(f.path("projects")).entryList({"Across.bak-*"}, QDir::Dirs);
  ASSERT_EQ(baks.size(), 1);
  EXPECT_EQ(readText(f.path("projects/") + baks[0] + "/notes/a.txt"), QByteArray("note"));

  // Under a room whose folder lies on the other file system.
  f.svc->folders().rootPrefs().save(f.other);
  runTask(f.svc->store().newRoom(QStringLiteral("Host")));
  const QString host = f.svc->store().currentId().value();
  runTask(f.svc->store().newRoom(QStringLiteral("Guest"), f.path("local")));
  const QString pinned = f.svc->store().currentId().value();
  testEdit(
      f.svc->store(), pinned, [](ChatThread& t) { t.folderPinned = false; }, kInMemory);  // a room the app may move
  writeText(f.path("local/Guest/x.bin"), QByteArray(4096, 'x'));
  EXPECT_EQ(runTask(f.svc->folders().moveRoomUnder(pinned, host)), RoomMovePlan::move);
  EXPECT_EQ(f.svc->store().find(pinned)->folder, f.other + "/Host/Guest");
  EXPECT_EQ(readText(f.other + "/Host/Guest/x.bin").size(), 4096);
  EXPECT_EQ(QDir(f.path("local")).entryList({"Guest.bak-*"}, QDir::Dirs).size(), 1);

  // A copy that cannot finish (the tmpfs is full): failure, nothing half-copied stays, the
  // room keeps its folder.
  runTask(f.svc->store().newRoom(QStringLiteral("Huge"), f.path("local")));
  const QString huge = f.svc->store().currentId().value();
  testEdit(
      f.svc->store(), huge, [](ChatThread& t) { t.folderPinned = false; }, kInMemory);
  writeText(f.path("local/Huge/big.bin"), QByteArray(24 * 1024 * 1024, 'b'));
  EXPECT_EQ(runTask(f.svc->folders().moveRoomUnder(huge, host)), RoomMovePlan::moveFailed);
  EXPECT_EQ(f.svc->store().find(huge)->folder, f.path("local/Huge"));
  EXPECT_FALSE(f.svc->store().find(huge)->parentId);
  EXPECT_FALSE(QFileInfo::exists(f.other + "/Host/Huge"));
  EXPECT_TRUE(QFileInfo::exists(f.path("local/Huge/big.bin")));
}

}  // namespace
}  // namespace torvane::app::chat
