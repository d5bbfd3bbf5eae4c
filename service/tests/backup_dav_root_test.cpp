// The backup end to end: the real service in a private network namespace backs a generated
// tree up to a real WebDAV server on 127.0.0.1:9800 there (Apache mod_dav_fs, rclone, and
// the service's own share server), driven over IPC; then an edit, a target that goes away
// and comes back, the index query, and settings that survive kill -9 during a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "service/src/backup/config.h"
#include "support/backup_run.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLarge = 64 << 20;

class BackupDav : public ::testing::TestWithParam<BackupTargetKind> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

std::string name(const ::testing::TestParamInfo<BackupTargetKind>& p) {
  return p.param == BackupTargetKind::Apache ? "Apache" : p.param == BackupTargetKind::Rclone ? "Rclone" : "OwnShare";
}

}  // namespace

TEST_P(BackupDav, TreeLandsByteIdenticalThenEditsAndATargetThatComesBack) {
  BackupRun run(GetParam(), "tvb");
  for (int i = 0; i < 100; ++i) {
    std::string sub = run.source() + "/d" + std::to_string(i % 7);
    fs::create_directories(sub);
    std::ofstream(sub + "/file_" + std::to_string(i) + ".txt") << "small file " << i << std::string(i * 13, 'x');
  }
  write_pattern_file(run.source() + "/large.bin", kLarge, 7);
  ASSERT_TRUE(run.start_target());
  run.start_service();
  EXPECT_EQ(run.status()["phase"], "off");
  // Watch the phases while the first batch runs.
  std::atomic<bool> watching_done{false}, watcher_ended{false};
  std::vector<std::string> phases;
  std::thread watcher([&] {
    while (!watching_done) {
      auto s = run.status();
      if (s.is_object() && (phases.empty() || phases.back() != s["phase"])) phases.push_back(s["phase"]);
      if (s.is_object() && s["uploaded"] == 101 && s["phase"] == "watching") break;
      std::this_thread::sleep_for(2ms);
    }
    watcher_ended = true;
  });
  ASSERT_EQ(run.configure(), nlohmann::json({{"ok", true}}));
  bool done = wait_until(
      [&] { return run.log().find("backup: 올림 101/101 · 실패 0 · 권한거부 0 (색인 101건)") != std::string::npos; },
      120s);
  // The summary line can come just before the status says watching again: let the watcher see it.
  if (done) wait_until([&] { return watcher_ended.load(); }, 30s);
  watching_done = true;
  watcher.join();
  ASSERT_TRUE(done) << run.log();
  EXPECT_NE(run.log().find("backup: 설정 변경 — 켜짐 · 폴더 1개 · 대상 NAS"), std::string::npos);
  // off, then (watching/scanning) before uploading, and watching at the end.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.back(), "watching");
  auto up = std::find(phases.begin(), phases.end(), "uploading");
  EXPECT_NE(up, phases.end()) << ::testing::PrintToString(phases);
  for (auto it = phases.begin(); it != up && it != phases.end(); ++it)
    EXPECT_TRUE(*it == "off" || *it == "watching" || *it == "scanning") << *it;
  for (const auto& e : fs::recursive_directory_iterator(run.source())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), run.source()).string();
    EXPECT_TRUE(same_bytes(e.path(), run.landed() + "/" + rel)) << rel;
  }
  auto s = run.status();
  EXPECT_EQ(s["indexed"], 101);
  EXPECT_EQ(s["roots"], 1);
  EXPECT_EQ(s["watching"], 1);
  EXPECT_EQ(s["root_states"], nlohmann::json::parse(R"([{"id":"d1","name":"Docs","state":"ok","detail":""}])"));
  EXPECT_GT(s["last_upload_ms"].get<int64_t>(), 0);
  // The index: every file, found by name; a deleted source shows.
  auto all = run.call(R"({"cmd":"query_backup_index","query":"","limit":500})");
  EXPECT_EQ(all["total"], 101);
  auto one = run.call(R"({"cmd":"query_backup_index","query":"  FILE_42.TXT ","limit":200})");
  ASSERT_EQ(one["total"], 1) << one;
  EXPECT_EQ(one["rows"][0]["path"], "d0/file_42.txt");
  EXPECT_EQ(one["rows"][0]["root"], "d1");
  EXPECT_EQ(one["rows"][0]["dest"], "NAS");
  EXPECT_EQ(one["rows"][0]["source_exists"], true);
  fs::remove(run.source() + "/d0/file_42.txt");
  EXPECT_EQ(run.call(R"({"cmd":"query_backup_index","query":"file_42","limit":200})")["rows"][0]["source_exists"],
            false);
  EXPECT_EQ(run.call(R"({"cmd":"query_backup_index","query":"file_","limit":3})")["total"], 3);

  if (GetParam() == BackupTargetKind::Apache) {
    // An edit goes up once it has been quiet for 5 s.
    const std::string edited = run.source() + "/d1/file_1.txt";
    std::ofstream(edited, std::ios::app) << " edited";
    auto wrote = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return same_bytes(edited, run.landed() + "/d1/file_1.txt"); }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - wrote, 5s);
  }

  // The own share server lives in the service itself: it cannot go away alone.
  if (GetParam() == BackupTargetKind::Own) return;
  // The target goes away: the next file meets an unreachable target and the worker waits.
  run.stop_target();
  std::ofstream(run.source() + "/late.txt") << "late";
  ASSERT_TRUE(wait_until([&] { return run.status()["phase"] == "waiting_target"; }, 30s)) << run.log();
  s = run.status();
  EXPECT_EQ(s["last_error"].get<std::string>().rfind("대상에 닿지 못함: ", 0), 0u) << s["last_error"];
  // The summary line is written just after the phase changes.
  EXPECT_TRUE(wait_until([&] { return run.log().find("backup: 올림 0/1 · 실패 0 · 권한거부 0") != std::string::npos; },
                         10s))
      << run.log();
  // It stays there through the pause; back up and a full scan on request completes the backup.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.status()["phase"], "waiting_target");
  ASSERT_TRUE(run.start_target());
  EXPECT_EQ(run.call(R"({"cmd":"backup_now"})"), nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return same_bytes(run.source() + "/late.txt", run.landed() + "/late.txt"); }, 30s))
      << run.log();
  ASSERT_TRUE(wait_until([&] { return run.status()["phase"] == "watching"; }, 10s));
  EXPECT_EQ(run.status()["last_error"], "");
}

INSTANTIATE_TEST_SUITE_P(Targets, BackupDav,
                         ::testing::Values(BackupTargetKind::Apache, BackupTargetKind::Rclone, BackupTargetKind::Own),
                         name);

TEST(BackupSettingsCrash, KillDuringSavesNeverLosesTheSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  BackupRun run(BackupTargetKind::Own, "tvk");
  // Two settings records large enough that a save takes a while.
  auto config = [&](const std::string& tag) {
    nlohmann::json roots = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i)
      roots.push_back({{"id", tag + std::to_string(i)},
                       {"name", tag + "_" + std::to_string(i)},
                       {"path", "/nowhere/" + tag}});
    return nlohmann::json{{"enabled", false}, {"target_label", tag}, {"roots", roots}};
  };
  const nlohmann::json a = config("a"), b = config("b");
  torvane::service::BackupConfig ca, cb;
  ASSERT_TRUE(torvane::service::parse_backup_config(a.dump(), ca));
  ASSERT_TRUE(torvane::service::parse_backup_config(b.dump(), cb));
  const std::string file = run.dir() + "/pd/Torvane/backup_config.json";
  for (int round = 0; round < 6; ++round) {
    run.start_service();
    ASSERT_EQ(run.call(nlohmann::json{{"cmd", "set_backup_config"}, {"config", round % 2 ? b : a}}.dump()),
              nlohmann::json({{"ok", true}}));
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      for (int i = 0; !stop; ++i)
        (void)ipc_call(&run.ns(), nlohmann::json{{"cmd", "set_backup_config"}, {"config", i % 2 ? a : b}}.dump(), 17900,
                       2s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    run.service().signal(SIGKILL);
    run.service().wait(5s);
    stop = true;
    saver.join();
    torvane::service::BackupConfig got = torvane::service::load_backup_config(file);
    EXPECT_TRUE(got == ca || got == cb) << "round " << round << ": " << got.roots.size() << " roots";
  }
}
