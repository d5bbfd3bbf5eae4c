// Sealed NAS accounts: the machine seal, the bytes of share_creds.json, serialised changes,
// an unreadable file kept aside, file modes and the absence of the account in logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs_util.h"
#include "talk/src/platform/machine_seal.h"
#include "talk/src/share_creds.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using tvd_test::LogCapture;
using tvd_test::TempDir;
using tvd_test::slurp;

namespace {

// Has to be text that turns up nowhere by chance, since its absence from the credentials file and
// from the log is shown by a plain search for it.
constexpr const char* kSecret = "s3cr3t-Pa55";

// Masking with 07777 drops the file type bits, so a plain file of mode 0600 compares equal to
// 0600u. If stat fails, the check is recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The folder that data() names is not created here. Tests that write a file into it themselves
// must create it first, while store_share_credentials is called without it and has to make it.
class CredsTest : public ::testing::Test {
 protected:
  std::string data() const { return (dir_.path / "QO").string(); }
  fs::path creds_file() const { return share_creds_file(data()); }
  LogCapture log_;
  TempDir dir_{"nascreds"};
};

}  // namespace

TEST_F(CredsTest, SealRoundTripAndRefusals) {
  // The parent folder "k" does not exist yet either, so the first seal has to make both the folder
  // and the key.
  const std::string key = (dir_.path / "k" / "machine.key").string();
  std::optional<std::string> sealed = machine_seal(key, "alice\n" + std::string(kSecret));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(sealed->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(machine_unseal(key, *sealed), "alice\n" + std::string(kSecret));
  // Sealing writes lower-case hex only, but unsealing must take either case.
  std::string upper = *sealed;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(machine_unseal(key, upper), "alice\n" + std::string(kSecret));
  EXPECT_EQ(machine_unseal(key, *machine_seal(key, "")), "");

  // Digit 60 is the upper half of byte 30. The text keeps its length and stays valid hex, so only
  // the integrity check of the seal can turn it down.
  std::string flipped = *sealed;
  flipped[60] = flipped[60] == '0' ? '1' : '0';
  const std::string other_key = (dir_.path / "other.key").string();
  ASSERT_TRUE(machine_seal(other_key, "x"));
  struct Case {
    const char* what;
    std::string key, hex;
  } cases[] = {
      {"odd length", key, sealed->substr(1)},
      {"not hex", key, "zz" + sealed->substr(2)},
      {"too short", key, "00ff"},
      {"changed byte", key, flipped},
      {"another machine's key", other_key, *sealed},
      {"no key file", (dir_.path / "none.key").string(), *sealed},
  };
  for (const Case& c : cases) EXPECT_FALSE(machine_unseal(c.key, c.hex)) << c.what;
  EXPECT_FALSE(fs::exists(dir_.path / "none.key")) << "unsealing never makes a key";

  // A damaged key file is never replaced by a new key.
  const std::string short_key = (dir_.path / "short.key").string();
  // The temporary stream closes at the end of the statement, so the five bytes are on disk before
  // the seal reads them.
  std::ofstream(short_key) << "short";
  EXPECT_FALSE(machine_seal(short_key, "x"));
  EXPECT_EQ(slurp(short_key), "short");
}

TEST_F(CredsTest, FileBytesAndReading) {
  EXPECT_EQ(share_creds_to_json({}), "{}");
  // The entries come out in key order, "Box" before "nas" because upper-case letters sort first.
  // JSON doubles each backslash and the C++ literal doubles it again, so the two that open a path
  // are eight here.
  EXPECT_EQ(share_creds_to_json({{"\\\\nas\\docs", "ab01"}, {"\\\\Box\\x", "ff"}}),
            "{\n  \"\\\\\\\\Box\\\\x\": \"ff\",\n  \"\\\\\\\\nas\\\\docs\": \"ab01\"\n}");
  EXPECT_EQ(load_share_creds("{\"\\\\\\\\a\\\\b\": \"00\"}"), (ShareCredentials{{"\\\\a\\b", "00"}}));
  // Empty text is a failure too, not an empty set of accounts, and one value that is not a string
  // spoils the whole file.
  for (const char* bad : {"", "[]", "\"x\"", "{\"a\": 1}", "{\"a\": [\"x\"]}", "{\"a\": \"x\""})
    EXPECT_FALSE(load_share_creds(bad)) << bad;
}

TEST_F(CredsTest, StoreLookupReplaceAndForget) {
  store_share_credentials(data(), "\\\\NAS\\Docs", "alice", kSecret);
  ASSERT_TRUE(fs::exists(creds_file()));
  EXPECT_EQ(mode_of(creds_file()), 0600u);
  EXPECT_EQ(mode_of(share_seal_key_file(data())), 0600u);
  std::optional<ShareCredentials> onfile = load_share_creds(slurp(creds_file()));
  ASSERT_TRUE(onfile);
  ASSERT_EQ(onfile->size(), 1u);
  // The key is folded to lower case, which is why the lookups and the removal below find the entry
  // under other spellings.
  EXPECT_EQ(onfile->begin()->first, "\\\\nas\\docs");
  EXPECT_EQ(slurp(creds_file()).find(kSecret), std::string::npos);
  EXPECT_EQ(slurp(creds_file()).find("alice"), std::string::npos);

  std::optional<NasCredentials> got = stored_share_credentials(data(), "\\\\nas\\DOCS");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "alice");
  EXPECT_EQ(got->pass, kSecret);
  EXPECT_FALSE(stored_share_credentials(data(), "\\\\nas\\other"));

  // Another spelling of the same share replaces alice's entry instead of adding a second one.
  store_share_credentials(data(), "\\\\nas\\docs", "bob", "");  // empty password is kept
  got = stored_share_credentials(data(), "\\\\NAS\\docs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "bob");
  EXPECT_EQ(got->pass, "");

  store_share_credentials(data(), "\\\\nas\\media", "carol", "pw");
  // Two entries are on file at this point, docs and media, and only docs may go.
  forget_share_credentials(data(), "\\\\NAS\\Docs");
  onfile = load_share_creds(slurp(creds_file()));
  ASSERT_TRUE(onfile);
  EXPECT_EQ(onfile->size(), 1u);
  EXPECT_TRUE(onfile->count("\\\\nas\\media"));

  // Checked last so that the lines of storing, lookup, replacing and forgetting are all covered.
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  }
}

TEST_F(CredsTest, TextWithoutLineFeedAndForeignFile) {
  fs::create_directories(data());
  ShareCredentials c;
  // This one unseals properly, but without a line feed there is no border between user and
  // password, so the lookup must yield nothing. The next entry fails earlier, at the unsealing,
  // because its key is a different one.
  c["\\\\nas\\nolf"] = *machine_seal(share_seal_key_file(data()), "just-one-line");
  c["\\\\nas\\foreign"] = *machine_seal((dir_.path / "elsewhere.key").string(), "u\np");
  ASSERT_TRUE(torvane::write_file_atomic(creds_file(), share_creds_to_json(c)));
  EXPECT_FALSE(stored_share_credentials(data(), "\\\\nas\\nolf"));
  EXPECT_FALSE(stored_share_credentials(data(), "\\\\nas\\foreign"));
}

TEST_F(CredsTest, ConcurrentStoresKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      // Thread 3 writes s30 to s34, so no two threads share a key and 8 times 5 gives 40 entries.
      // A store that read the file before another one's write and saved after it would lose
      // entries and leave fewer.
      for (int k = 0; k < 5; ++k) store_share_credentials(data(), "\\\\nas\\s" + std::to_string(i * 10 + k), "u", "p");
    });
  for (auto& t : threads) t.join();
  std::optional<ShareCredentials> onfile = load_share_creds(slurp(creds_file()));
  ASSERT_TRUE(onfile);
  EXPECT_EQ(onfile->size(), 40u);
}

TEST_F(CredsTest, UnreadableFileIsKeptAside) {
  fs::create_directories(data());
  const std::string broken = "{\"\\\\\\\\nas\\\\docs\": \"00\",";  // cut short by hand editing
  std::ofstream(creds_file()) << broken;
  EXPECT_FALSE(stored_share_credentials(data(), "\\\\nas\\docs"));
  EXPECT_EQ(slurp(creds_file()), broken) << "a lookup changes nothing";

  // A store, unlike a lookup, has to write, so it first moves the broken file away under a longer
  // name and then begins a new one.
  store_share_credentials(data(), "\\\\nas\\new", "u", "p");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().rfind("share_creds.json.unreadable-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), broken);
  std::optional<ShareCredentials> onfile = load_share_creds(slurp(creds_file()));
  ASSERT_TRUE(onfile);
  // Only the new entry is there; nothing is salvaged from the broken text.
  EXPECT_EQ(onfile->size(), 1u);
  EXPECT_TRUE(log_.contains("share_creds.json is unreadable, kept as"));
}
