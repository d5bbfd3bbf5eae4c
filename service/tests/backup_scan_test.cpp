// The scan rules on a real tree: names left out, links and mount points never followed,
// the per-pass limit, the index skip, names that are not UTF-8 or that clash after NFC, the
// check of one changed path, and the folder watcher's hand-over of quiet paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/src/backup/folder_watch.h"
#include "service/src/backup/scan.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ScanTree : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& body = "x") {
    fs::path p = fs::path(dir_.path()) / "root" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  std::string root() const { return dir_.path() + "/root"; }
  std::vector<std::string> scan(const ScanRoot& r, const UploadIndex& idx = {}, size_t max = 2000, size_t depth = 64) {
    counters_.scanned = counters_.queued = counters_.skipped = 0;
    denied_ = DeniedFolders{};
    std::vector<std::string> rels;
    for (const PendingFile& f : scan_root(r, idx, max, depth, counters_, stop_, denied_)) rels.push_back(f.rel_path);
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  TempDir dir_;
  ScanCounters counters_;
  DeniedFolders denied_;
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST(BackupNames, ExclusionTable) {
  const std::vector<std::string> ex = {"secret", "a/b"};
  struct Case {
    const char* name;
    bool out;
  } cases[] = {{"node_modules", true},
               {"NODE_MODULES", true},
               {"build", true},
               {"Thumbs.DB", true},
               {"secret", true},
               {"SECRET", true},
               {"a/b", true},
               {"b", false},
               {"x.Part", true},
               {"x.TMP", true},
               {"x.crdownload", true},
               {"~$doc.docx", true},
               {".~lock.a#", true},
               {"part", false},
               {"tmp", false},
               {"backup_index.jsonl", true},
               {"Ä.tmp", true},
               {"ｂuild", false},
               {"", false},
               {"x.partial", true}};
  for (const Case& c : cases) EXPECT_EQ(is_excluded_name(c.name, ex), c.out) << c.name;
  EXPECT_TRUE(is_volume_root("/"));
  EXPECT_TRUE(is_volume_root("/Volumes/USB"));
  EXPECT_TRUE(is_volume_root("/proc"));  // a mount point
  EXPECT_FALSE(is_volume_root("/usr/share"));
  EXPECT_EQ(*permission_denied_message({"/r/a", 3, 0, false, 0, std::nullopt}),
            "권한 거부 — 하위 폴더 3곳을 건너뛰었습니다: /r/a");
  EXPECT_EQ(*permission_denied_message({"/r", 1, 0, true, 0, std::nullopt}),
            "권한 거부 — 이 폴더를 열 수 없습니다: /r");
  EXPECT_EQ(permission_denied_message({}), std::nullopt);
}

TEST_F(ScanTree, RulesLinksAndTheIndex) {
  file("a.txt");
  file("sub/b.txt", "bb");
  file("sub/deep/c.txt");
  file("empty.txt", "");
  file("Node_Modules/x.js");
  file("cache.tmp/inner.txt");
  file("x/.TALK/job.md");
  file(".talk");  // a file of that name is backed up
  file("target");
  file("skip/me.txt");
  fs::create_directories(dir_.path() + "/outside");
  std::ofstream(dir_.path() + "/outside/o.txt") << "o";
  fs::create_directory_symlink(dir_.path() + "/outside", root() + "/linkdir");
  fs::create_symlink(dir_.path() + "/outside/o.txt", root() + "/link.txt");
  ::mkfifo((root() + "/fifo").c_str(), 0600);
  ScanRoot r{"id1", root(), {"skip"}};
  EXPECT_EQ(scan(r), (std::vector<std::string>{".talk", "a.txt", "sub/b.txt", "sub/deep/c.txt"}));
  EXPECT_EQ(counters_.scanned, 5u);  // the four and the empty file
  EXPECT_EQ(counters_.queued, 4u);
  // empty, Node_Modules, cache.tmp, .TALK, target, skip, two links
  EXPECT_EQ(counters_.skipped, 8u);
  EXPECT_EQ(denied_.talk_skipped, 1u);
  // Depth: the root is 0, sub is 1, sub/deep 2.
  EXPECT_EQ(scan(r, {}, 2000, 1), (std::vector<std::string>{".talk", "a.txt", "sub/b.txt"}));
  // A file in the index with its size and mtime is skipped; another mtime queues it again.
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/a.txt").c_str(), &st), 0);
  UploadIndex idx;
  int64_t mt = mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  idx.rows[index_slot_key("id1", "a.txt")] = {"id1", "a.txt", 1, mt, 1, ""};
  idx.rows[index_slot_key("id1", "sub/b.txt")] = {"id1", "sub/b.txt", 2, mt - 1, 1, ""};
  EXPECT_EQ(scan(r, idx), (std::vector<std::string>{".talk", "sub/b.txt", "sub/deep/c.txt"}));
  // An interrupt returns at once.
  stop_ = true;
  EXPECT_TRUE(scan(r).empty());
  stop_ = false;
  // A missing root is one skip and no refusal.
  EXPECT_TRUE(scan({"id1", root() + "/none", {}}).empty());
  EXPECT_EQ(counters_.skipped, 1u);
  EXPECT_EQ(denied_.denied_count, 0u);
}

TEST_F(ScanTree, LimitPerPassAndNamesAsText) {
  for (int i = 0; i < 2500; ++i) file("many/f" + std::to_string(i), "1");
  ScanRoot r{"id", root(), {}};
  EXPECT_EQ(scan(r).size(), 2000u);
  fs::remove_all(root() + "/many");
  // Not UTF-8: the bad byte becomes U+FFFD in the relative path, the file keeps its name.
  file("bad\xff.txt", "b");
  // The same name in NFC and NFD: both are left out and reported.
  file("caf\xC3\xA9.txt", "nfc");
  file("cafe\xCC\x81.txt", "nfd");
  file("ok\xC3\xA9.txt", "k");
  std::vector<std::string> got = scan(r);
  EXPECT_EQ(got, (std::vector<std::string>{"bad\xEF\xBF\xBD.txt", "ok\xC3\xA9.txt"}));
  EXPECT_EQ(denied_.clash_count, 2u);
  ASSERT_TRUE(name_clash_message(denied_).has_value());
  DeniedFolders d;
  std::vector<PendingFile> files = scan_root(r, {}, 10, 64, counters_, stop_, d);
  auto bad = std::find_if(files.begin(), files.end(),
                          [](const PendingFile& f) { return f.rel_path.starts_with("bad"); });
  ASSERT_NE(bad, files.end());
  EXPECT_EQ(bad->abs_path, root() + "/bad\xff.txt");
  EXPECT_EQ(bad->root_dir, root());
}

TEST_F(ScanTree, OneChangedPath) {
  file("a/b.txt", "abc");
  file("a/empty", "");
  file("node_modules/x.js");
  file("x/.talk/j.md");
  file("caf\xC3\xA9", "1");
  file("cafe\xCC\x81", "2");
  fs::create_directories(dir_.path() + "/outside");
  std::ofstream(dir_.path() + "/outside/o.txt") << "o";
  fs::create_directory_symlink(dir_.path() + "/outside", root() + "/linkdir");
  fs::create_symlink(dir_.path() + "/outside/o.txt", root() + "/link.txt");
  ScanRoot r{"id", root(), {}};
  auto got = pending_file_for_path(r, root() + "//a/./b.txt", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rel_path, "a/b.txt");
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->abs_path, root() + "//a/./b.txt");
  const std::string nothing[] = {root(),
                                 root() + "/a",
                                 root() + "/a/empty",
                                 root() + "/node_modules/x.js",
                                 root() + "/x/.talk/j.md",
                                 root() + "/none",
                                 dir_.path() + "/outside/o.txt",
                                 root() + "/linkdir/o.txt",
                                 root() + "/link.txt",
                                 root() + "/caf\xC3\xA9"};
  for (const std::string& p : nothing) EXPECT_FALSE(pending_file_for_path(r, p, {}).has_value()) << p;
  UploadIndex idx;
  idx.rows[index_slot_key("id", "a/b.txt")] = {"id", "a/b.txt", 3, got->mtime, 1, ""};
  EXPECT_FALSE(pending_file_for_path(r, root() + "/a/b.txt", idx).has_value());
}

TEST_F(ScanTree, WatcherHandsOverQuietPathsOnce) {
  fs::create_directories(root() + "/sub");
  WatchTiming t;
  t.quiet = 300ms;
  auto w = start_folder_watch({{"id", root(), {}}, {"id2", dir_.path() + "/missing", {}}}, t);
  ASSERT_EQ(w->watchers.size(), 1u);
  ASSERT_EQ(w->failures.size(), 1u);
  EXPECT_EQ(w->failures[0].first, dir_.path() + "/missing");
  auto poll_paths = [&](std::chrono::milliseconds within) {
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + within;
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      WatchPoll p = poll_folder_changes(*w, 100ms);
      if (auto* x = std::get_if<WatchPaths>(&p)) got = x->paths;
    }
    return got;
  };
  // Writes with short pauses: one hand-over, after the last write has been quiet.
  auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (int i = 0; i < 5; ++i) {
    std::ofstream(root() + "/sub/f.txt", std::ios::app) << i;
    last = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<WatchIdle>(poll_folder_changes(*w, 100ms)));
  }
  std::vector<std::string> got = poll_paths(10s);
  EXPECT_GE(std::chrono::steady_clock::now() - last, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(got, (std::vector<std::string>{root() + "/sub/f.txt"}));
  // A new folder is watched too; deleting gives no path.
  fs::create_directories(root() + "/new/deeper");
  std::this_thread::sleep_for(100ms);
  std::ofstream(root() + "/new/deeper/g.txt") << "g";
  got.clear();
  for (int i = 0; i < 3 && std::find(got.begin(), got.end(), root() + "/new/deeper/g.txt") == got.end(); ++i) {
    auto more = poll_paths(5s);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_NE(std::find(got.begin(), got.end(), root() + "/new/deeper/g.txt"), got.end());
  // A folder moved in with files already inside: they gave no event, yet they are handed over.
  fs::create_directories(dir_.path() + "/moved/inner");
  std::ofstream(dir_.path() + "/moved/inner/h.txt") << "h";
  fs::rename(dir_.path() + "/moved", root() + "/moved");
  got.clear();
  for (int i = 0; i < 3 && std::find(got.begin(), got.end(), root() + "/moved/inner/h.txt") == got.end(); ++i) {
    auto more = poll_paths(5s);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_NE(std::find(got.begin(), got.end(), root() + "/moved/inner/h.txt"), got.end());
  fs::remove(root() + "/sub/f.txt");
  EXPECT_TRUE(poll_paths(1s).empty());
}

TEST_F(ScanTree, WatcherAsksForARescanOnOverflowAndOnTime) {
  WatchTiming t;
  t.quiet = 10s;
  t.limit = 3;
  fs::create_directories(root());
  auto w = start_folder_watch({{"id", root(), {}}}, t);
  for (int i = 0; i < 5; ++i) std::ofstream(root() + "/f" + std::to_string(i)) << i;
  bool rescan = false;
  for (int i = 0; i < 50 && !rescan; ++i) rescan = std::holds_alternative<WatchRescan>(poll_folder_changes(*w, 100ms));
  EXPECT_TRUE(rescan);
  EXPECT_TRUE(w->pending_paths.empty());
  // No watchable root: Idle at once, and the timed rescan still comes.
  WatchTiming t2;
  t2.rescan = 200ms;
  auto none = start_folder_watch({{"id", root() + "/missing", {}}}, t2);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<WatchIdle>(poll_folder_changes(*none, 20s)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // did not wait out the 20 s
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(std::holds_alternative<WatchRescan>(poll_folder_changes(*none, 1s)));
}
