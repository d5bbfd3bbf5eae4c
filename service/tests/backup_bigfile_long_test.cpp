// One 1 GiB file backed up to Apache mod_dav_fs by the real service, byte-identical.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/backup_run.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

TEST(BackupBigFile, OneGibLandsByteIdentical) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  BackupRun run(BackupTargetKind::Apache, "tvg");
  write_pattern_file(run.source() + "/big.bin", size_t{1} << 30, 11);
  ASSERT_TRUE(run.start_target());
  run.start_service();
  ASSERT_EQ(run.configure(), nlohmann::json({{"ok", true}}));
  // The awaited line reports 1 of 1 uploaded, no failures and one index entry, so the comparison
  // below cannot run on a half-sent file. If it does not come within 300 seconds, the service log
  // is printed.
  ASSERT_TRUE(wait_until(
      [&] { return run.log().find("backup: 올림 1/1 · 실패 0 · 권한거부 0 (색인 1건)") != std::string::npos; }, 300s))
      << run.log();
  EXPECT_TRUE(same_bytes(run.source() + "/big.bin", run.landed() + "/big.bin"));
}
