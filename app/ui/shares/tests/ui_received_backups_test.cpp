// Received backups on a fixture tree: both category names summed, an account folder one level
// deeper, room folders skipped, newest first.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/shares/core/received_backups.h"
#include "app/ui/shares/tests/support/share_fixture.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::testing;
using torvane::app::ui::testing::putFile;


// Runs the received-backups scan over a real folder tree and checks which folders count as
// devices, their totals and their order. One tree serves three scans: one without computer names,
// one after more files are added and names are passed, and one of a path that does not exist. File
// times are days after one base time, and they decide the expected order.
TEST(ReceivedBackups, DevicesPerShareAndAccount) {
  i18n::setCurrentLang(AppLang::en);
  TempDir dir;
  const QString root = QString::fromStdString(dir.path()) + "/Shared";
  const QDateTime t(QDate(2026, 5, 1), QTime(12, 0));
  putFile(root + "/Pixel/photo/a.jpg", 100, t);
  // The Korean folder name adds to the same category as photo, so Pixel has two Photos.
  putFile(root + QStringLiteral("/Pixel/사진/b.jpg"), 50, t.addDays(1));
  putFile(root + "/Pixel/docs/c.pdf", 7, t);
  putFile(root + "/ann/Galaxy/voice/v.m4a", 30, t.addDays(3));
  putFile(root + "/ann/notes.txt", 1, t);
  putFile(root + "/Room/main.md", 1, t);
  // Dated after both expected devices, so a room folder wrongly taken in would come first in the
  // result.
  putFile(root + "/Room/Phone/photo/x.jpg", 1, t.addDays(9));
  putFile(root + "/Final/Final-share/Phone/photo/y.jpg", 1, t.addDays(9));
  putFile(root + "/Final/Phone/photo/z.jpg", 1, t.addDays(9));
  ShareFolder s;
  s.path = root;
  const auto found = runTask(scanReceivedBackups({s}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device.toStdString(), "Galaxy");
  EXPECT_EQ(found[0].share.toStdString(), "Shared/ann");
  ASSERT_EQ(found[0].counts.size(), 1u);
  EXPECT_EQ(found[0].counts[0].first.toStdString(), "Voice recordings");
  EXPECT_EQ(found[1].device.toStdString(), "Pixel");
  EXPECT_EQ(found[1].share.toStdString(), "Shared");
  ASSERT_EQ(found[1].counts.size(), 2u);
  EXPECT_EQ(found[1].counts[0], std::make_pair(QStringLiteral("Photos"), int64_t{2}));
  EXPECT_EQ(found[1].counts[1], std::make_pair(QStringLiteral("Documents"), int64_t{1}));
  // 100 + 50 + 7, over both categories.
  EXPECT_EQ(found[1].bytes, 157);
  EXPECT_EQ(*found[1].latest, t.addDays(1));
  // A computer of the account backs up its folders under its own name; an unknown name is no device.
  putFile(root + "/vm-2/Documents/a.txt", 10, t.addDays(20));
  putFile(root + "/vm-2/Documents/sub/b.txt", 20, t.addDays(21));
  putFile(root + "/vm-2/Pictures/c.png", 5, t.addDays(4));
  // The newest file of the tree, yet Projects is not among the names passed, so it adds no entry.
  putFile(root + "/Projects/Documents/d.txt", 1, t.addDays(30));
  // Final is passed as a name too but stays out, as its Final-share subfolder marks it as a room.
  const auto withComputers = runTask(scanReceivedBackups({s}, {"vm-2", "Final"}));
  ASSERT_EQ(withComputers.size(), 3u);
  EXPECT_EQ(withComputers[0].device.toStdString(), "vm-2");
  // b.txt lies one folder deeper and still counts under Documents.
  EXPECT_EQ(withComputers[0].counts, (std::vector<std::pair<QString, int64_t>>{{"Documents", 2}, {"Pictures", 1}}));
  EXPECT_EQ(withComputers[0].bytes, 35);
  EXPECT_EQ(*withComputers[0].latest, t.addDays(21));
  ShareFolder gone;
  gone.path = root + "/nowhere";
  EXPECT_TRUE(runTask(scanReceivedBackups({gone})).empty());
}
