// The share stores against the real torvane_service in a private network namespace: the backup
// settings the app writes come back through the service's own reader, and the folder access
// push is accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/checkout.h"
#include "app/core/app_error.h"
#include "app/core/service_client.h"
#include "app/share/backup_settings.h"
#include "app/share/folder_acl_push.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

TEST(AppShareService, BackupConfigAndFolderAclThroughTheRealService) {
  // Creating and entering a network namespace needs privileges an ordinary test run does not have,
  // so the test is skipped instead of failing.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  TempDir dir;
  Netns ns("tvs");
  const std::string binary = torvane::testkit::binary_dir() + "/service/torvane_service";
  std::filesystem::copy_file(binary, dir.path() + "/torvane_service");
  std::filesystem::create_directories(dir.path() + "/pd");
  std::filesystem::create_directories(dir.path() + "/photos");
  ServiceClient client;  // 127.0.0.1:17900 inside the namespace
  // Sockets belong to the namespace their thread is in when they are created, so the test enters
  // it before the client's first request. The service is started in the same one.
  EnterNetns inside(ns);
  ASSERT_TRUE(inside.ok());
  Child svc = Child::start({dir.path() + "/torvane_service", "--console"},
                           {{"ProgramData", dir.path() + "/pd"}, {"TORVANE_STUN_SERVERS", ""}}, dir.path() + "/out.txt",
                           &ns);
  // The process needs time before it answers, so the test polls for up to ten seconds; requests
  // sent at once could fail.
  ASSERT_TRUE(waitWithEvents([&] { return runTask(client.isServiceRunning()); }, 10s));

  // This store has no support folder and drops its log lines; the test only needs its lists in
  // memory.
  FolderAclStore store([] { return std::optional<QString>(); }, [](QString) -> QCoro::Task<void> { co_return; });
  RoomShareRegistry rooms;
  FolderAclPush push;
  AccountSet all;
  all.insert(0);
  all.insert(42);
  runTask(store.setAllowed("Docs", all));
  runTask(store.addFile("Docs", 42, "a\\b.txt"));
  rooms.set("plan-share", {"Plan", "owner1", "OFFICE-PC", all, ""});
  EXPECT_TRUE(runTask(push.push(client, {{"100.64.0.42", 42}}, store, rooms)));
  // Nothing changed since the accepted push, so the second call reports that it sent nothing.
  EXPECT_FALSE(runTask(push.push(client, {{"100.64.0.42", 42}}, store, rooms)));

  BackupConfig cfg;
  cfg.targetHost = "fd2f:9c0a:71e4::9";
  cfg.targetShare = "backup";
  cfg.targetLabel = "NAS 한글";
  cfg.myDevice = "OFFICE-PC";
  // The second root names a folder that was never created. It still has to come back in the
  // configuration. The exclude "1" has to stay text.
  cfg.roots = {{"r1734250000123", "Photos", QString::fromStdString(dir.path() + "/photos"), {"*.tmp", "1"}},
               {"r1734250000124", "Empty", QString::fromStdString(dir.path() + "/none"), {}}};
  try {
    runTask(client.setBackupConfig(cfg.toJson()));
  } catch (const AppError& e) {
    // Only this one refusal skips the test; any other error is thrown on and fails it.
    if (e.message().contains("does not run the backup engine")) GTEST_SKIP() << "this build has no backup engine";
    throw;
  }
  const BackupStatus st = BackupStatus::fromJson(runTask(client.getBackupStatus()));
  EXPECT_TRUE(st.config == cfg) << st.config.toJson().dump();

  svc.signal(SIGTERM);
  EXPECT_TRUE(svc.wait(10s).has_value());
  EXPECT_EQ(read_text(dir.path() + "/vesk_service.log").find("malformed request"), std::string::npos);
}
