// config.toml reader and writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs_util.h"
#include "talk/src/config.h"
#include "talk/tests/support/talk_test_util.h"

namespace torvane::talk {
namespace {

namespace fs = std::filesystem;

using testing_util::ScratchDir;

// Feeds config texts to the parser and compares the fields or the error text, then checks the
// writer by an exact text and by parsing its output again, and finally saves and loads real files.
// Texts that must parse go through a helper that records a failure and carries on with a default
// config, so one bad text does not end the test. Texts that must be refused go through a second
// helper that returns the error as a string. The root "/r" is merely passed along and copied into
// the result; no file is read there.
TalkConfig parsed(std::string_view text) {
  auto r = parse_talk_config("/r", text);
  if (!r) ADD_FAILURE() << r.error() << " for " << text;
  return r.value_or(TalkConfig{});
}

// An accepted text yields a placeholder that equals none of the expected messages, so the
// comparison fails and shows it.
std::string error_of(std::string_view text) {
  auto r = parse_talk_config("/r", text);
  return r ? "<no error>" : r.error();
}

TEST(TalkConfig, Reading) {
  const std::string role_err = "config.toml: missing/invalid `role` (central|peripheral)";
  const std::string dev_err = "config.toml: missing `device`";
  // Role is checked before device: the empty text lacks both and reports the role.
  EXPECT_EQ(error_of(""), role_err);
  EXPECT_EQ(error_of("role = Central\ndevice = d\n"), role_err);
  // The last role counts even when it is invalid, and an earlier invalid one does no harm, as the
  // line with "nope" first shows further down.
  EXPECT_EQ(error_of("role = central\nrole = nope\ndevice = d\n"), role_err);
  EXPECT_EQ(error_of("role = central\n"), dev_err);
  EXPECT_EQ(error_of("role = central\ndevice = \"\"\n"), dev_err);
  EXPECT_EQ(error_of("\xEF\xBB\xBFrole = central\ndevice = d\n"), role_err);  // BOM stays
  EXPECT_EQ(parsed("role = 'peripheral'\ndevice = d").role, TalkRole::Peripheral);
  EXPECT_EQ(parsed("role = nope\nrole = central\ndevice = d").role, TalkRole::Central);

  // Lines without an equals sign, including the [talk] header, and unknown keys are skipped; keys
  // are case-sensitive, so "Device" is unknown. Blanks around key and value are trimmed before one
  // outer pair of quotes is removed. Lists work with or without brackets, and their empty items
  // are dropped.
  TalkConfig c = parsed(
      "# comment\r\n"
      "[talk]\r\n"
      "  role   =   \"central\"  \r\n"
      "device = 'pc # 1' # tail\n"
      "no equals sign here\n"
      "project = \"\"\n"
      "peers = a, b\n"
      "sync_peers = ['x:1', , '']\n"
      "listen = ''\n"
      "ai_command = \"\"\n"
      "Device = ignored\n"
      "unknown = 1\n"
      "device = \"say \"hi\"\"\n"  // last device wins; inner quotes stay
      "project = \"a \\n\"");      // and so do backslashes
  EXPECT_EQ(c.root, "/r");
  EXPECT_EQ(c.role, TalkRole::Central);
  EXPECT_EQ(c.device, "say \"hi\"");
  EXPECT_EQ(c.project, "a \\n");
  EXPECT_EQ(c.peers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.sync_peers, (std::vector<std::string>{"x:1"}));
  // An empty listen or ai_command means absent, while an empty project stays a present, empty
  // string.
  EXPECT_EQ(c.listen, std::nullopt);
  EXPECT_EQ(c.ai_command, std::nullopt);
  EXPECT_EQ(parsed("role = central\ndevice = d\nproject = \"\"").project, "");
  // A device name is one folder name (results/<device>): others are refused.
  for (const char* bad : {"'.'", "..", "a/b", "'a\\b'", "c:d"})
    EXPECT_EQ(error_of(std::string("role = central\ndevice = ") + bad), kInvalidDeviceError) << bad;
  // The length 27 (15 for the role line, 12 for the device line) carries the NUL into the text; a
  // plain literal would end at it.
  EXPECT_EQ(error_of(std::string("role = central\ndevice = a\0b", 27)), kInvalidDeviceError);
  EXPECT_EQ(parsed("role = central\ndevice = .pc-1.").device, ".pc-1.");
  // A '#' after a value belongs to it, so its quotes stay too.
  EXPECT_EQ(parsed("role = central\ndevice = 'pc' # x").device, "'pc' # x");
}

TEST(TalkConfig, WriterGoldenAndRoundTrip) {
  TalkConfig c;
  c.root = "/r";
  c.role = TalkRole::Central;
  // The blanks survive the round trip because the writer puts quotes around the value and the
  // reader trims outside them.
  c.device = " pc-1 ";
  c.project = "it's \"q\"";
  c.peers = {"pc-2", "pc 3"};
  c.listen = "[fd2f:9c0a:71e4::1:2]:9101";
  c.sync_peers = {"[fd2f:9c0a:71e4::1:3]:9101"};
  c.ai_command = "claude -p";
  const std::string golden =
      "role = \"central\"\n"
      "device = \" pc-1 \"\n"
      "project = \"it's \"q\"\"\n"
      "peers = [\"pc-2\", \"pc 3\"]\n"
      "listen = \"[fd2f:9c0a:71e4::1:2]:9101\"\n"
      "sync_peers = [\"[fd2f:9c0a:71e4::1:3]:9101\"]\n"
      "ai_command = \"claude -p\"\n";
  // The exact text fixes the order of the keys as well as the quoting. The inner quotes of project
  // are written as they are, which works because the reader removes just the outer pair.
  EXPECT_EQ(render_talk_config(c), golden);
  EXPECT_EQ(parsed(golden), c);

  TalkConfig minimal;
  minimal.root = "/r";
  minimal.device = "d";
  // Unset fields are left out of the text altogether, and the default role is peripheral.
  EXPECT_EQ(render_talk_config(minimal), "role = \"peripheral\"\ndevice = \"d\"\n");
  EXPECT_EQ(parsed(render_talk_config(minimal)), minimal);

  TalkConfig odd = minimal;
  odd.listen = "";               // present but empty: written, reads back absent
  odd.ai_command = "run \"x\"";  // double quotes become apostrophes
  odd.peers = {"a,b"};           // a comma splits on reading
  std::string text = render_talk_config(odd);
  EXPECT_NE(text.find("listen = \"\"\n"), std::string::npos);
  TalkConfig back = parsed(text);
  EXPECT_EQ(back.listen, std::nullopt);
  EXPECT_EQ(back.ai_command, "run 'x'");
  // The list is split at commas before quotes are removed, so "a,b" in quotes falls into two
  // pieces with one quote each; a single quote is no pair and stays.
  EXPECT_EQ(back.peers, (std::vector<std::string>{"\"a", "b\""}));
}

TEST(TalkConfig, SaveAndLoadFiles) {
  ScratchDir t;
  TalkConfig c;
  c.root = t.path + "/new/root";  // missing: created with jobs and archive
  c.role = TalkRole::Central;
  c.device = "pc-1";
  ASSERT_TRUE(save_talk_config(c));
  EXPECT_TRUE(fs::is_directory(c.root + "/jobs"));
  EXPECT_TRUE(fs::is_directory(c.root + "/archive"));
  EXPECT_EQ(read_file(c.root + "/config.toml").value_or("<missing>"), render_talk_config(c));
  auto r = load_talk_config(c.root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, c);
  auto entries = std::distance(fs::directory_iterator(c.root), fs::directory_iterator());
  // The three are jobs, archive and config.toml.
  EXPECT_EQ(entries, 3) << "temporary file left behind";

  auto missing = load_talk_config(t.path + "/none");
  EXPECT_EQ(missing.error(), "reading " + t.path + "/none/config.toml: No such file or directory");
  ASSERT_TRUE(write_file_atomic(t.path + "/config.toml", "role = central\ndevice = \xFF\n"));
  // The encoding is checked when the file is loaded, so the error names the path and the values
  // are never looked at.
  EXPECT_EQ(load_talk_config(t.path).error(), "reading " + t.path + "/config.toml: stream did not contain valid UTF-8");

  // A failed write (config.toml is a folder) leaves the folder and reports the error.
  TalkConfig blocked = c;
  blocked.root = t.path + "/blocked";
  // The folder inside makes config.toml a non-empty directory, which a rename cannot replace.
  fs::create_directories(blocked.root + "/config.toml/x");
  EXPECT_FALSE(save_talk_config(blocked));
  EXPECT_TRUE(fs::is_directory(blocked.root + "/config.toml/x"));
}

}  // namespace
}  // namespace torvane::talk
