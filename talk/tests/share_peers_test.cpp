// Real WebDAV clients against a registered share: litmus, rclone (both ways), cadaver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace tvd_test;

namespace {

// Relative path -> contents ("/" for folders) of a whole tree.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to the root, so trees under different folders can be compared directly.
    std::string rel = fs::relative(e.path(), root).string();
    // Folders get entries of their own, so a lost empty folder shows up as a difference. A file of
    // 4096 bytes or more is recorded by size alone, as in "209715200:" for the 200 MB file, so its
    // contents need a separate comparison.
    if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = std::to_string(e.file_size()) + ":" + (e.file_size() < 4096 ? slurp(e.path()) : "");
  }
  return out;
}

class PeersTest : public ShareServerFixture {};

}  // namespace

// Locks are granted and never enforced: exactly these litmus checks, which need enforcement,
// fail. Any other failure is a regression.
TEST_F(PeersTest, Litmus) {
  TempDir docs("litmus"), work("litmus_cwd");
  std::string url = share(docs.str());
  std::string out;
  // The exit status is not looked at, because some checks are expected to fail. With -k litmus
  // goes on after a failing suite; without it the http suite, which follows locks, would not run.
  run_command({"litmus", "-k", url}, &out, 240, "", work.str());
  std::set<std::string> failed;
  std::string suite;
  std::istringstream lines(out);
  std::string line;
  // A failure line carries only a number and a name, so the suite is remembered from the last
  // "running" line. While locks runs, "9. notowner_modify.... FAIL" is stored as
  // "locks:9.notowner_modify".
  const std::regex running("-> running `([a-z]+)'");
  const std::regex fail(R"(([0-9]+)\. ([a-z0-9_]+)\.* *FAIL)");
  const std::regex summary(R"(<- summary for `([a-z]+)': of ([0-9]+) tests run: ([0-9]+) passed)");
  std::set<std::string> summaries;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, running)) suite = m[1];
    if (std::regex_search(line, m, summary)) summaries.insert(m[1]);
    if (std::regex_search(line, m, fail)) failed.insert(suite + ":" + std::string(m[1]) + "." + std::string(m[2]));
  }
  // A suite that never ran reports no failures, so each one must also have printed its summary.
  EXPECT_EQ(summaries, (std::set<std::string>{"basic", "copymove", "props", "locks", "http"})) << out;
  // The sets must be equal, so a listed check that starts to pass fails this test too.
  const std::set<std::string> expected = {
      "locks:9.notowner_modify",        "locks:10.notowner_lock",          "locks:12.notowner_modify",
      "locks:13.notowner_lock",         "locks:16.fail_cond_put",          "locks:18.cond_put_corrupt_token",
      "locks:20.fail_complex_cond_put", "locks:22.fail_cond_put_unlocked", "locks:24.notowner_modify",
      "locks:25.notowner_lock",         "locks:28.notowner_modify",        "locks:29.notowner_lock",
      "locks:34.notowner_modify",
  };
  EXPECT_EQ(failed, expected) << out;
}

TEST_F(PeersTest, RcloneCopyAndCheckBothWays) {
  TempDir docs("rclone"), src("rclone_src"), dst("rclone_dst"), conf("rclone_conf");
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((src.path / rel).parent_path());
    std::ofstream(src.path / rel, std::ios::binary) << text;
  };
  put("caf\xC3\xA9.txt", "composed name");         // NFC
  put("cafe\xCC\x81-nfd.txt", "decomposed name");  // NFD
  put("with  blanks and spaces .txt", "blanks");
  put("\xED\x95\x9C\xEA\xB8\x80 \xED\x8F\xB4\xEB\x8D\x94/\xED\x8C\x8C\xEC\x9D\xBC.md", "hangul");
  put("deep/er/than/that/empty.bin", "");
  // Nothing lies inside this folder, so it is carried over only because the copies use
  // --create-empty-src-dirs.
  fs::create_directories(src.path / "empty dir");
  {
    // 200 MB of varied bytes.
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    // The block size is a multiple of 8, so the last copy ends exactly at its end.
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&block[i], &v, 8);
    }
    // The stream closes with this scope, so the whole file is written before rclone reads it.
    std::ofstream big(src.path / "big.bin", std::ios::binary);
    for (int i = 0; i < 200; ++i) {
      // 200 rounds fit in one byte, so each block starts with a different value and a swapped or
      // repeated block is noticed.
      block[0] = static_cast<char>(i);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string url = share(docs.str());
  const std::string cfg = (conf.path / "rclone.conf").string();
  std::ofstream(cfg) << "[tvd]\ntype = webdav\nurl = " << url << "\nvendor = other\n";
  auto rclone = [&](std::vector<std::string> args) {
    // One attempt only: a retry could hide a request that the server failed.
    std::vector<std::string> argv = {"rclone", "--config", cfg, "--low-level-retries", "1", "--retries", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run_command(argv, &out, 240), 0) << out;
    return out;
  };
  rclone({"copy", "--create-empty-src-dirs", src.str(), "tvd:up"});
  // Names are compared byte for byte, so the composed and decomposed spellings must both survive
  // the upload.
  EXPECT_EQ(tree(docs.path / "up"), tree(src.path));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
  EXPECT_TRUE(slurp(docs.path / "up" / "big.bin") == slurp(src.path / "big.bin"));
  // With --download rclone compares the contents themselves and does not depend on hashes from the
  // server.
  rclone({"check", "--download", src.str(), "tvd:up"});
  rclone({"copy", "--create-empty-src-dirs", "tvd:up", dst.str()});
  EXPECT_EQ(tree(dst.path), tree(src.path));
  rclone({"check", "--download", "tvd:up", dst.str()});
  EXPECT_TRUE(slurp(dst.path / "big.bin") == slurp(src.path / "big.bin"));
  // No temporary file of an upload is left behind.
  for (const auto& e : fs::recursive_directory_iterator(docs.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(PeersTest, CadaverSession) {
  TempDir docs("cadaver"), local("cadaver_local");
  std::ofstream(local.path / "note.txt") << "from cadaver\n";
  std::string url = share(docs.str());
  // The commands build on each other: the copy is renamed to moved.txt, which gets the property
  // and is fetched back, and the original is deleted last. In the end moved.txt is the only one of
  // the three names left.
  const std::string script =
      "mkcol folder\n"
      "cd folder\n"
      "lcd " +
      local.str() +
      "\n"
      "put note.txt\n"
      "copy note.txt copy.txt\n"
      "move copy.txt moved.txt\n"
      "propset moved.txt colour blue\n"
      "propget moved.txt colour\n"
      "lock note.txt\n"
      "unlock note.txt\n"
      "ls\n"
      "get moved.txt back.txt\n"
      "delete note.txt\n"
      "quit\n";
  std::string out;
  TempDir home("cadaver_home");
  // Set before cadaver starts, so that it does not pick up the settings or stored logins of
  // whoever runs the test.
  setenv("HOME", home.str().c_str(), 1);
  run_command({"cadaver", url}, &out, 60, script);
  EXPECT_EQ(slurp(docs.path / "folder" / "moved.txt"), "from cadaver\n") << out;
  EXPECT_FALSE(fs::exists(docs.path / "folder" / "note.txt")) << out;
  EXPECT_FALSE(fs::exists(docs.path / "folder" / "copy.txt"));
  EXPECT_EQ(slurp(local.path / "back.txt"), "from cadaver\n") << out;
  EXPECT_NE(out.find("blue"), std::string::npos) << out;
  EXPECT_NE(out.find("moved.txt"), std::string::npos);
  // Locking and unlocking leave nothing on disk to check, so an error there shows only in the
  // output.
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}
