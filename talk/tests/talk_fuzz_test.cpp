// Short libFuzzer runs of the talk parsers' fuzz targets (built with clang into
// <build>/fuzz); bench/fuzz_talk gives them a longer budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/testing/checkout.h"
#include "talk/tests/support/talk_test_util.h"

// Runs each fuzz program as a child process for a few seconds, starting from the stored seed
// inputs, with its output collected in a log inside a scratch folder. The run passes if the child
// exits with 0 and the log contains libFuzzer's closing line.
extern char** environ;

namespace torvane::talk {
namespace {

class TalkFuzz : public testing::TestWithParam<const char*> {};

TEST_P(TalkFuzz, ShortRun) {
  const std::string name = GetParam();
  const std::string bin = torvane::testkit::binary_dir() + "/fuzz/" + name + "_fuzz";
  if (access(bin.c_str(), X_OK) != 0) {
    // A build configured with the fuzzers must have the program, so its absence is an error there
    // and a skip elsewhere.
    if (TORVANE_FUZZERS) FAIL() << bin << " not built (ninja talk_fuzzers)";
    GTEST_SKIP() << "fuzz targets not built in this tree";
  }
  testing_util::ScratchDir work("fuzz");
  const std::string seeds = torvane::testkit::source_dir() + "/talk/fuzz/corpus/" + name;
  const std::string log = work.path + "/log";
  // libFuzzer puts this prefix in front of the file name unchanged, so the slash at the end is
  // needed to place a failing input inside the folder.
  const std::string artifacts = "-artifact_prefix=" + work.path + "/";
  // libFuzzer writes new inputs to the first folder listed. The scratch folder therefore comes
  // before the seeds, which keeps the source tree unchanged.
  const char* argv[] = {bin.c_str(),          "-max_total_time=3", "-timeout=10",
                        "-rss_limit_mb=1024", "-seed=1",           artifacts.c_str(),
                        work.path.c_str(),    seeds.c_str(),       nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: it points stderr, where libFuzzer reports, at the log already on
  // descriptor 1.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " found a failing input:\n"
                                                             << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_NE(out.find("Done "), std::string::npos) << out;
}

// Each name selects both the program <name>_fuzz and its seed folder, and becomes part of the
// test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, TalkFuzz, testing::Values("front_matter", "talk_config", "manifest", "sync_receive"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace torvane::talk
