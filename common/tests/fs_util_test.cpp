// Stale temporary files of interrupted atomic writes: which names are removed and which stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fs_util.h"
#include "common/testing/temp_dir.h"

using namespace torvane;
namespace fs = std::filesystem;

namespace {

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleTempFiles, OnlyTheWritersOwnNamesOfEndedProcesses) {
  torvane::testkit::TempDir tmp("tv-fsutil");
  const std::string& dir = tmp.path();
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(getpid());
  // A live copy of this very program (a fork): as if another instance were writing.
  pid_t twin = fork();
  if (twin == 0) {
    pause();
    _exit(0);
  }
  const std::string live_twin = std::to_string(twin);
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {"wg_private.key.tmp." + dead + ".2739012", true},  // a crash during the first key
      {"shares.json.tmp." + dead + ".1", true},
      {"wg_port.tmp.1.42", true},                  // pid 1 runs another program
      {"wg_port.tmp." + self + ".7", false},       // this process is writing it now
      {"wg_port.tmp." + live_twin + ".8", false},  // another running instance
      {"wg_private.key", false},
      {"notes.tmp", false},
      {"a.tmp." + dead, false},
      {"a.tmp.x.1", false},
      {".tmp." + dead + ".1", false},
      {"a.tmp." + dead + ".1x", false},
      {"a.tmpl." + dead + ".1", false},
      {"a.tmp." + dead + ".1.bak", false},
  };
  for (const auto& r : rows) std::ofstream(dir + "/" + r.name) << "x";
  fs::create_directory(dir + "/d.tmp." + dead + ".1");  // not a file
  fs::create_symlink(dir + "/wg_private.key", dir + "/s.tmp." + dead + ".1");
  std::vector<std::string> removed = remove_stale_temp_files(dir);
  kill(twin, SIGKILL);
  waitpid(twin, nullptr, 0);
  for (const auto& r : rows) {
    EXPECT_EQ(fs::exists(dir + "/" + r.name), !r.removed) << r.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), r.name), r.removed ? 1 : 0) << r.name;
  }
  EXPECT_TRUE(fs::is_directory(dir + "/d.tmp." + dead + ".1"));
  EXPECT_TRUE(fs::is_symlink(dir + "/s.tmp." + dead + ".1"));
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(remove_stale_temp_files(dir + "/missing").empty());
}

}  // namespace
