// The support folder carried over from the earlier name, on temporary trees: once, only with
// the old identity key and without one in the current folder; nested files added, current
// files kept, links skipped, modes kept (the key stays 0600).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>

#include "app/core/support_dir_migration.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;
namespace fs = std::filesystem;

namespace {

// Runs the support folder migration on real files in one temporary folder, where "old" is the
// earlier folder and "new" the current one. put() builds either tree, migrate() runs the copy and
// returns how many files it made, and read() and mode() look at the result in "new". The last test
// touches no tree and looks at how the earlier folder's path follows XDG_CONFIG_HOME.
class SupportMigrationTest : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& text, mode_t mode = 0644, const std::string& root = "old") {
    const fs::path p = fs::path(dir_.path()) / root / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is written
    // before chmod sets the exact mode, which the umask would otherwise cut.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  std::string read(const std::string& rel) {
    std::ifstream f(fs::path(dir_.path()) / "new" / rel);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  mode_t mode(const std::string& rel) {
    // Zeroed, so a path lstat cannot find gives mode 0 and fails the comparison.
    struct stat st {};
    ::lstat((fs::path(dir_.path()) / "new" / rel).c_str(), &st);
    return st.st_mode & 07777;
  }
  int migrate() {
    return support_dir_migration::migrateSupportDirIfNeeded(current(), QString::fromStdString(dir_.path() + "/old"));
  }
  QString current() const { return QString::fromStdString(dir_.path() + "/new"); }

  torvane::testkit::TempDir dir_;
};

TEST_F(SupportMigrationTest, CopiesTheTreeOnceKeepingModesAndCurrentFiles) {
  put("qo_identity_key.bin", "KEY", 0600);
  put("qo_session.json", "old session");
  put("chat/rooms/r1/messages.jsonl", "m", 0640);
  put(".hidden", "h");
  put("run.sh", "x", 0755);
  // The current folder now exists with a session but no key, so the copy still goes ahead and must
  // leave this file as it is.
  put("qo_session.json", "current session", 0644, "new");
  fs::create_symlink("/etc/passwd", fs::path(dir_.path()) / "old" / "link");
  fs::create_directories(fs::path(dir_.path()) / "elsewhere");
  fs::create_directory_symlink(fs::path(dir_.path()) / "elsewhere", fs::path(dir_.path()) / "old" / "dirlink");
  put("secret", "s", 0644, "elsewhere");

  // Of five regular files in "old" the session is already in "new", which leaves four: the key,
  // the messages, .hidden and run.sh. The two links add nothing.
  EXPECT_EQ(migrate(), 4);
  EXPECT_EQ(read("qo_identity_key.bin"), "KEY");
  EXPECT_EQ(mode("qo_identity_key.bin"), 0600u);
  EXPECT_EQ(read("qo_session.json"), "current session");
  EXPECT_EQ(read("chat/rooms/r1/messages.jsonl"), "m");
  EXPECT_EQ(mode("chat/rooms/r1/messages.jsonl"), 0640u);
  EXPECT_EQ(mode("run.sh"), 0755u);
  EXPECT_EQ(read(".hidden"), "h");
  // symlink_status looks at the link itself, so a copied link would be found even with its target
  // missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir_.path()) / "new" / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir_.path()) / "new" / "dirlink")));
  // The old folder is as it was; a second start finds the key and copies nothing.
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "old" / "qo_session.json"));
  put("later.txt", "l");
  EXPECT_EQ(migrate(), 0);
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "new" / "later.txt"));
}

TEST_F(SupportMigrationTest, NothingHappensWithoutAReason) {
  struct Case {
    const char* name;
    bool oldKey, currentKey, legacyKnown;
  };
  const Case cases[] = {
      {"legacy folder without the key", false, false, true},
      {"current folder holds a key", true, true, true},
      {"no legacy folder known", true, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(fs::path(dir_.path()) / "old");
    fs::remove_all(fs::path(dir_.path()) / "new");
    // Gives the migration something to copy, so that a run that should not happen shows up in
    // "new".
    put("qo_session.json", "old");
    if (c.oldKey) put("qo_identity_key.bin", "OLD", 0600);
    if (c.currentKey) put("qo_identity_key.bin", "NEW", 0600, "new");
    const std::optional<QString> legacy = c.legacyKnown
                                              ? std::optional<QString>(QString::fromStdString(dir_.path() + "/old"))
                                              : std::nullopt;
    EXPECT_EQ(support_dir_migration::migrateSupportDirIfNeeded(current(), legacy), 0) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "new" / "qo_session.json")) << c.name;
  }
}

TEST_F(SupportMigrationTest, LegacyFolderUnderTheConfigHome) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/cfg/here");
  EXPECT_EQ(support_dir_migration::legacyDir(), QStringLiteral("/cfg/here/com.qovesk/Vesk"));
  qputenv("XDG_CONFIG_HOME", saved);
  // qgetenv returns the same empty value for an unset and an empty variable, so an empty one ends
  // unset.
  if (saved.isEmpty()) qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
