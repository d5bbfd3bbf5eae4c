// A shared folder's figures on a fixture tree, and the size and time texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/shares/core/share_stats.h"
#include "app/ui/shares/tests/support/share_fixture.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::testing;
using torvane::app::ui::testing::putFile;


// Checks dirStats on a real tree, and the texts of fmtBytes and fmtWhen on sample values. Under /a
// the scan meets a hidden file of 20 bytes and a nested one of 30, which gives 2 files and 50
// bytes. The linked file is both larger and newer, so following the file link or the folder link
// would change the bytes and the newest name. A missing folder gives zero files and no newest
// time.
TEST(ShareStats, CountsFilesNotLinks) {
  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  QDir().mkpath(root + "/a/b");
  QDir().mkpath(root + "/elsewhere");
  const QDateTime base(QDate(2026, 3, 1), QTime(10, 0));
  putFile(root + "/one", 10, base);
  putFile(root + "/a/.hidden", 20, base.addSecs(60));
  putFile(root + "/a/b/new.txt", 30, base.addSecs(120));
  putFile(root + "/elsewhere/big", 1000, base.addSecs(600));
  ASSERT_TRUE(QFile::link(root + "/elsewhere/big", root + "/a/link"));
  ASSERT_TRUE(QFile::link(root + "/elsewhere", root + "/a/dirlink"));
  const DirStats st = runTask(dirStats(root + "/a"));
  EXPECT_EQ(st.files, 2);
  EXPECT_EQ(st.bytes, 50);
  EXPECT_EQ(st.newestName.toStdString(), "new.txt");
  ASSERT_TRUE(st.newest);
  EXPECT_EQ(*st.newest, base.addSecs(120));
  const DirStats none = runTask(dirStats(root + "/missing"));
  EXPECT_EQ(none.files, 0);
  EXPECT_FALSE(none.newest);
}

TEST(ShareStats, Texts) {
  // KB are rounded to whole numbers: 1535 / 1024 is just under 1.5 and gives 1, while 1536 / 1024
  // is 1.5 and gives 2. MB and GB keep one decimal.
  const struct {
    int64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},    {1024, "1 KB"},         {1535, "1 KB"},        {1536, "2 KB"},
               {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(fmtBytes(c.n).toStdString(), c.text) << c.n;

  i18n::setCurrentLang(AppLang::en);
  // Today goes by the calendar day, so 23:59 still counts at 02:30. Another day of the same year
  // shows month, day and time, and a day of the year before the date alone.
  const QDateTime now(QDate(2026, 12, 16), QTime(2, 30));
  EXPECT_EQ(fmtWhen(QDateTime(QDate(2026, 12, 16), QTime(0, 5)), now).toStdString(), "Today 00:05");
  EXPECT_EQ(fmtWhen(QDateTime(QDate(2026, 3, 7), QTime(9, 5)), now).toStdString(), "3/7 09:05");
  EXPECT_EQ(fmtWhen(QDateTime(QDate(2025, 12, 16), QTime(9, 5)), now).toStdString(), "2025.12.16");
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(fmtWhen(QDateTime(QDate(2026, 12, 16), QTime(23, 59)), now).toStdString(), "오늘 23:59");
  i18n::setCurrentLang(AppLang::ja);
  EXPECT_EQ(fmtWhen(QDateTime(QDate(2026, 12, 16), QTime(8, 0)), now).toStdString(), "今日 08:00");
  i18n::setCurrentLang(AppLang::en);
}
