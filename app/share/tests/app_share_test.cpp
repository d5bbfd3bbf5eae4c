// The app's share and backup stores: folder access file forms and damage, room shares, the
// seen-shares file, the backup records against the service's keys, and the folder rules.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/core/app_error.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/share/backup_folder_rules.h"
#include "app/share/backup_settings.h"
#include "app/share/folder_acl.h"
#include "app/share/folder_acl_push.h"
#include "app/share/new_share_notice.h"
#include "app/share/room_shares.h"
#include "app/tests/support/app_test_support.h"
#include "service/src/backup/config.h"
#include "talk/src/webdav/share_access.h"

using namespace torvane::app;
using namespace torvane::testing;
using nlohmann::json;

namespace {

// Reads the bytes unchanged. A file that does not exist gives an empty string, just like an empty
// file.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Binary mode and truncation leave exactly the given bytes in the file, which the tests for
// damaged text and line endings depend on.
void writeAll(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

AccountSet accounts(std::initializer_list<int64_t> ids) {
  AccountSet a;
  for (int64_t id : ids) a.insert(id);
  return a;
}

// The share server's file grants of account 42 (its other tables empty).
struct GrantTables : torvane::talk::ShareAccessTables {
  // The test fills this with the pushed keys; file_granted then looks them up by exact text, so
  // letter case counts.
  std::set<std::string> keys;
  std::optional<uint32_t> account_for_address(const torvane::IpAddr&) const override { return std::nullopt; }
  bool is_secondary_address(const torvane::Ipv4Addr&) const override { return false; }
  std::optional<torvane::Ipv4Addr> cross_mesh_source(const torvane::Ipv6Addr&) const override { return std::nullopt; }
  bool is_own_account_peer(const torvane::IpAddr&) const override { return false; }
  bool share_acl_holds(const std::string&, uint32_t) const override { return false; }
  bool file_granted(uint32_t account, const std::string& key) const override {
    return account == 42 && keys.count(key) > 0;
  }
  std::optional<torvane::talk::RoomShareRecord> room_share(const std::string&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, torvane::talk::RoomShareRecord>> room_shares() const override { return {}; }
};

// A store on its own temporary support folder, with its log lines kept.
struct AclFixture {
  // The store's callbacks use dir and logs through this, so both are declared before the store and
  // outlive it. A copied fixture would hold callbacks that still point at the first one.
  TempDir dir;
  std::vector<QString> logs;
  FolderAclStore store{[this] { return std::optional<QString>(QString::fromStdString(dir.path())); },
                       [this](QString line) -> QCoro::Task<void> {
                         logs.push_back(line);
                         co_return;
                       }};
  std::string file() const { return dir.path() + "/folder_acl.json"; }
  void load() { runTask(store.load()); }
};

}  // namespace

// ---- folder access store

TEST(FolderAcl, LoadsCurrentAndOldFormsExactly) {
  // Each row gives a file's text and the two lists expected after loading it. Fractions are cut
  // toward zero, so 3.9 becomes 3 and merges with the 3 already there, and -2.5 becomes -2. The
  // account 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader going through
  // double would come out one lower.
  struct Case {
    const char* name;
    const char* text;
    const char* sharesWant;  // aclPayload
    const char* filesWant;   // fileAclPayload
  } cases[] = {
      {"old form", R"({"Docs":[11,42]})", R"([{"share":"Docs","accounts":[11,42]}])", "[]"},
      {"old form with files", R"({"Docs":[42],"files":{"42":["docs/a.txt"]}})", R"([{"share":"Docs","accounts":[42]}])",
       R"([{"account":42,"paths":["docs/a.txt"]}])"},
      {"current form names files and shares", R"({"shares":{"files":[1],"shares":[2]},"files":{}})",
       R"([{"share":"files","accounts":[1]},{"share":"shares","accounts":[2]}])", "[]"},
      {"numbers kept, others skipped", R"({"shares":{"D":[3,3.9,"x",7,-2.5]}})",
       R"([{"share":"D","accounts":[-2,3,7]}])", "[]"},
      {"64-bit ids exactly, 0 kept", R"({"shares":{"D":[9007199254740993,0,4294967295]}})",
       R"([{"share":"D","accounts":[0,4294967295,9007199254740993]}])", "[]"},
      {"file keys: junk account skipped", R"({"shares":{},"files":{"abc":["x"],"42":["b",1,"a","b"],"7":"no"}})", "[]",
       R"([{"account":42,"paths":["a","b"]}])"},
      {"file key of a large account", R"({"shares":{},"files":{"9007199254740993":["k"]}})", "[]",
       R"([{"account":9007199254740993,"paths":["k"]}])"},
      {"non-array share skipped, empty kept", R"({"shares":{"A":{},"B":[]}})", R"([{"share":"B","accounts":[]}])",
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AclFixture f;
    writeAll(f.file(), c.text);
    f.load();
    EXPECT_EQ(f.store.aclPayload().dump(), c.sharesWant);
    EXPECT_EQ(f.store.fileAclPayload().dump(), c.filesWant);
    EXPECT_TRUE(f.logs.empty());
    // Loading is not an edit: the revision stays 0 even when entries were read or skipped.
    EXPECT_EQ(f.store.revision(), 0);
  }
}

TEST(FolderAcl, OldFormIsRewrittenInCurrentForm) {
  AclFixture f;
  writeAll(f.file(), R"({"Docs":[42,11]})");
  f.load();
  // The first edit rewrites the whole file, so the share read from the old form must appear in the
  // new text beside the added one, its accounts now in ascending order.
  runTask(f.store.setAllowed("Photos", accounts({5})));
  EXPECT_EQ(readAll(f.file()), R"({"shares":{"Docs":[11,42],"Photos":[5]},"files":{}})");
  // And it loads back to the same lists.
  FolderAclStore again([&] { return std::optional<QString>(QString::fromStdString(f.dir.path())); },
                       [](QString) -> QCoro::Task<void> { co_return; });
  runTask(again.load());
  EXPECT_EQ(again.aclPayload(), f.store.aclPayload());
}

TEST(FolderAcl, DamagedFileIsKeptAsideAndNeverOverwritten) {
  // Four kinds of damage: JSON that breaks off, valid JSON that is an array, valid JSON that is a
  // string, and bytes that are not UTF-8. Being valid JSON is not enough; the top level has to be
  // an object.
  const char* damaged[] = {"{\"shares\":{\"Docs\":[11", "[1,2]", "\"text\"", "\xff\xfe"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    AclFixture f;
    writeAll(f.file(), text);
    f.load();
    EXPECT_TRUE(f.store.shares().empty());
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_NE(s(f.logs[0]).find("kept as folder_acl.json.damaged"), std::string::npos) << s(f.logs[0]);
    EXPECT_EQ(readAll(f.file() + ".damaged"), text);
    // The file was moved, not copied, so its old name is free for the next save.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(f.file())));
    // A later change writes a fresh file; the damaged one stays as it was.
    runTask(f.store.setAllowed("Docs", accounts({1})));
    EXPECT_EQ(readAll(f.file()), R"({"shares":{"Docs":[1]},"files":{}})");
    EXPECT_EQ(readAll(f.file() + ".damaged"), text);
  }
}

// With the first spare name taken, the new damaged file gets a numbered one, and both texts
// survive.
TEST(FolderAcl, SecondDamageDoesNotReplaceTheFirstCopy) {
  AclFixture f;
  writeAll(f.file() + ".damaged", "first");
  writeAll(f.file(), "second");
  f.load();
  EXPECT_EQ(readAll(f.file() + ".damaged"), "first");
  EXPECT_EQ(readAll(f.file() + ".damaged.1"), "second");
}

TEST(FolderAcl, DamagedFileThatCannotMoveIsLeftUnwritten) {
  // Root can rename files in a folder without write permission, so the failure this test needs
  // would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores the folder's permissions";
  AclFixture f;
  writeAll(f.file(), "not json");
  // Renaming a file needs write permission on its folder, not on the file. Read and enter
  // permission alone let the store read the text but not move it aside.
  QFile::setPermissions(QString::fromStdString(f.dir.path()), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  f.load();
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_NE(s(f.logs[0]).find("left unchanged"), std::string::npos);
  // Write permission returns before the edit. If the file still keeps its text, that is because
  // the store holds back, not because the system refused the write. The edit itself still takes
  // effect in memory.
  QFile::setPermissions(QString::fromStdString(f.dir.path()),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  runTask(f.store.setAllowed("Docs", accounts({1})));
  EXPECT_EQ(readAll(f.file()), "not json");
  EXPECT_EQ(f.store.aclPayload().dump(), R"([{"share":"Docs","accounts":[1]}])");
}

TEST(FolderAcl, MissingFileAndLoadOnce) {
  AclFixture f;
  f.load();
  EXPECT_TRUE(f.store.loaded());
  EXPECT_TRUE(f.store.allowed("Docs").empty());
  // This file is valid and appears after the first load, so an empty store afterwards proves that
  // the second load did not read it.
  writeAll(f.file(), R"({"Docs":[1]})");
  f.load();  // read once per run
  EXPECT_TRUE(f.store.shares().empty());
  // A missing file is a normal first start and is not reported as damage.
  EXPECT_TRUE(f.logs.empty());
}

TEST(FolderAcl, EditsRevisionAndSavedText) {
  AclFixture f;
  f.load();
  runTask(f.store.setAllowed("B", accounts({42, 11})));
  runTask(f.store.setAllowed("A", accounts({0, 4294967295})));
  // Two edits since loading, two steps. Loading with no file present added none.
  EXPECT_EQ(f.store.revision(), 2);
  EXPECT_EQ(f.store.aclPayload().dump(),
            R"([{"share":"B","accounts":[11,42]},{"share":"A","accounts":[0,4294967295]}])");
  // Replacing keeps the place; an empty set removes the share and still counts.
  runTask(f.store.setAllowed("B", accounts({7})));
  EXPECT_EQ(f.store.aclPayload()[0].dump(), R"({"share":"B","accounts":[7]})");
  runTask(f.store.setAllowed("B", {}));
  // Replacing B made it 3 and removing B made it 4.
  EXPECT_EQ(f.store.revision(), 4);
  EXPECT_EQ(f.store.aclPayload().dump(), R"([{"share":"A","accounts":[0,4294967295]}])");
  EXPECT_EQ(readAll(f.file()), R"({"shares":{"A":[0,4294967295]},"files":{}})");

  // Paths are normalized before they are compared with the stored ones. "/" and "./" leave nothing
  // and are ignored, while "A//./B.txt" becomes "A/B.txt", which the third row already added. The
  // remaining four are new files, because letter case and backslashes both count.
  struct AddCase {
    const char* path;
    bool adds;
  } adds[] = {{"/", false},          {"./", false},
              {"A\\B.txt", true},    {"a/b.TXT", true},  // another file on Linux
              {"A/B.txt", true},                         // "\\" is part of a name: a third file
              {"A//./B.txt", false}, {"Sub/./Report.PDF", true}};
  for (const AddCase& c : adds) {
    SCOPED_TRACE(c.path);
    // Taken anew for each row, so a wrong step shows up at the path that caused it.
    const int64_t before = f.store.revision();
    runTask(f.store.addFile("Docs", 42, c.path));
    EXPECT_EQ(f.store.revision(), before + (c.adds ? 1 : 0));
  }
  // The paths come out sorted by character code: "/" comes before the backslash, and capitals come
  // before small letters. That puts Docs/A/B.txt first and Docs/a/b.TXT last.
  EXPECT_EQ(f.store.fileAclPayload().dump(),
            R"([{"account":42,"paths":["Docs/A/B.txt","Docs/A\\B.txt","Docs/Sub/Report.PDF","Docs/a/b.TXT"]}])");
  EXPECT_EQ(
      readAll(f.file()),
      R"({"shares":{"A":[0,4294967295]},"files":{"42":["Docs/A/B.txt","Docs/A\\B.txt","Docs/Sub/Report.PDF","Docs/a/b.TXT"]}})");

  OrderedSet<QString> none, other, all;
  // Neither key names a stored file: one was never granted, and the other differs from
  // Docs/A/B.txt in one letter's case. Removing them must leave the revision alone, or an
  // unchanged list would be sent again.
  other.insert("docs/x");
  other.insert("Docs/A/b.txt");
  all.insert("Docs/A/B.txt");
  all.insert("Docs/A\\B.txt");
  all.insert("Docs/a/b.TXT");
  all.insert("Docs/Sub/Report.PDF");
  int64_t before = f.store.revision();
  runTask(f.store.removeFiles(42, none));
  runTask(f.store.removeFiles(42, other));
  // The keys exist, but under account 42; account 7 has no grants to lose.
  runTask(f.store.removeFiles(7, all));
  EXPECT_EQ(f.store.revision(), before);
  // Four paths go in one call and the revision rises by one, so a removal counts as a single
  // change however many files it covers.
  runTask(f.store.removeFiles(42, all));
  EXPECT_EQ(f.store.revision(), before + 1);
  EXPECT_EQ(f.store.fileAclPayload().dump(), "[]");
  // The account's entry goes with its last path; no empty list stays behind.
  EXPECT_TRUE(f.store.files().empty());
  EXPECT_EQ(readAll(f.file()), R"({"shares":{"A":[0,4294967295]},"files":{}})");
}

// A file written before keys kept their case still loads, and a grant taken back by the file's
// real name also takes back its lower-cased key.
TEST(FolderAcl, KeysStoredLowerCasedStayReadableAndAreTakenBack) {
  AclFixture f;
  writeAll(f.file(), R"({"shares":{},"files":{"42":["docs/sub/report.pdf","docs/keep.txt"]}})");
  f.load();
  EXPECT_EQ(f.store.fileAclPayload().dump(), R"([{"account":42,"paths":["docs/keep.txt","docs/sub/report.pdf"]}])");
  OrderedSet<QString> gone;
  // The key built here is Docs/Sub/Report.PDF, while the file holds docs/sub/report.pdf. Removal
  // therefore has to try the lower-cased key as well, or the old grant would outlive its
  // withdrawal. The other old key must stay.
  gone.insert(FolderAclStore::fileKey("Docs", "Sub/Report.PDF"));
  runTask(f.store.removeFiles(42, gone));
  EXPECT_EQ(f.store.fileAclPayload().dump(), R"([{"account":42,"paths":["docs/keep.txt"]}])");
}

// The app's key of a file is the share server's: pieces split at "/" alone ("\\" is part of a
// name here), letter case kept.
TEST(FolderAcl, NormalizeRelAndFileKey) {
  // Only empty pieces and "." are dropped. ".." stays as an ordinary piece and is not resolved, so
  // "../X" keeps its text, and "." alone leaves an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/", "a/b/c"}, {"../X", "../X"},         {"\\", "\\"}, {".", ""}, {"A\\..\\B", "A\\..\\B"},
      {"Ä/Ö.txt", "Ä/Ö.txt"}, {"a\\b.txt", "a\\b.txt"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(s(FolderAclStore::normalizeRel(QString::fromUtf8(in))), want) << in;
    // Both sides build the key with their own code. Comparing them on the same input catches a
    // change made to only one, after which grants would no longer match.
    EXPECT_EQ(s(FolderAclStore::fileKey("Docs", QString::fromUtf8(in))), torvane::talk::file_grant_key("Docs", in))
        << in;
  }
  EXPECT_EQ(s(FolderAclStore::fileKey("Docs", "Sub/./Report.PDF")), "Docs/Sub/Report.PDF");
}

// Keys an older version stored lower-cased take their files' case once their share is listed:
// the share server then grants exactly those files; a key naming no single file stays.
TEST(FolderAcl, LowerCasedKeysTakeTheirFilesCase) {
  AclFixture f;
  TempDir share;
  const std::string d = share.path();
  std::filesystem::create_directories(d + "/Sub");
  std::ofstream(d + "/Sub/Report.PDF") << "x";
  std::ofstream(d + "/a\\b.txt") << "x";
  // Two files whose names differ only in case both fit the stored key docs/twin.txt. With no
  // single match the key has to stay as it is. This needs a file system that tells the two names
  // apart.
  std::ofstream(d + "/Twin.txt") << "x";
  std::ofstream(d + "/TWIN.txt") << "x";
  writeAll(
      f.file(),
      R"({"shares":{},"files":{"42":["docs/sub/report.pdf","docs/a\\b.txt","docs/twin.txt","docs/gone.txt","Docs/Keep.txt"]}})");
  const std::vector<std::pair<QString, QString>> shares = {{QStringLiteral("Docs"), QString::fromStdString(d)}};
  EXPECT_FALSE(runTask(f.store.restoreKeyCase({})));  // the share not listed yet: looked at later
  // True means keys were changed. Docs/Sub/Report.PDF and Docs/a\b.txt are taken from the files
  // found, docs/gone.txt has no file, and Docs/Keep.txt is not lower-cased and stays although no
  // such file exists.
  EXPECT_TRUE(runTask(f.store.restoreKeyCase(shares)));
  EXPECT_EQ(
      f.store.fileAclPayload().dump(),
      R"([{"account":42,"paths":["Docs/Keep.txt","Docs/Sub/Report.PDF","Docs/a\\b.txt","docs/gone.txt","docs/twin.txt"]}])");
  EXPECT_NE(readAll(f.file()).find("Docs/Sub/Report.PDF"), std::string::npos);  // written once
  // A second pass over the same share finds nothing to change and says so.
  EXPECT_FALSE(runTask(f.store.restoreKeyCase(shares)));
  // The share server's reading of the pushed keys.
  GrantTables t;
  // The named copy keeps the list alive while the loop walks a reference into it.
  const nlohmann::ordered_json pushed = f.store.fileAclPayload();
  for (const auto& p : pushed[0]["paths"]) t.keys.insert(p.get<std::string>());
  // Only the exact names are granted. The old lower-cased spelling no longer opens the file, and a
  // slash does not stand in for the backslash that is part of the name.
  for (auto [rel, allowed] :
       {std::pair{"Sub/Report.PDF", true}, {"a\\b.txt", true}, {"a/b.txt", false}, {"sub/report.pdf", false}})
    EXPECT_EQ(torvane::talk::file_grant_allows(t, 42, "Docs", rel), allowed) << rel;
}

// ---- room share registry

TEST(RoomShares, SetRemoveAndRevision) {
  RoomShareRegistry reg;
  EXPECT_EQ(reg.payload().dump(), "[]");
  const RoomShareInfo plan{"Plan", "owner1", "OFFICE-PC", accounts({42, 11}), ""};
  // A share without a name is not stored and does not move the revision.
  reg.set("", plan);
  EXPECT_EQ(reg.revision(), 0);
  reg.set("plan-share", plan);
  reg.set("talk-share", {"Talk", "owner1", "OFFICE-PC", accounts({0}), "plan-share"});
  EXPECT_EQ(reg.revision(), 2);
  reg.set("plan-share", {"Plan", "owner1", "OFFICE-PC", accounts({11, 42}), ""});  // same set, other order
  EXPECT_EQ(reg.revision(), 2);
  // One account differs, so the records are unequal and the revision goes from 2 to 3. The entry
  // keeps its place in front of talk-share in the list below.
  reg.set("plan-share", {"Plan", "owner1", "OFFICE-PC", accounts({11, 43}), ""});
  EXPECT_EQ(reg.revision(), 3);
  EXPECT_EQ(
      reg.payload().dump(),
      R"([{"share":"plan-share","room":"Plan","host":"owner1","device":"OFFICE-PC","accounts":[11,43],"parent":""},)"
      R"({"share":"talk-share","room":"Talk","host":"owner1","device":"OFFICE-PC","accounts":[0],"parent":"plan-share"}])");
  reg.remove("nothing");
  EXPECT_EQ(reg.revision(), 3);
  // Only this entry goes. talk-share names it as its parent but stays in the registry, which is
  // why removing the room Talk further down still counts as a change.
  reg.remove("plan-share");
  EXPECT_EQ(reg.revision(), 4);
  // The room's only share was removed just before, so nothing is dropped and the revision stays at
  // 4.
  reg.removeRoom("Plan");
  EXPECT_EQ(reg.revision(), 4);
  reg.removeRoom("Talk");
  EXPECT_EQ(reg.revision(), 5);
  EXPECT_EQ(reg.payload().dump(), "[]");
}

TEST(RoomShares, EqualityAndHash) {
  const RoomShareInfo a{"R", "h", "d", accounts({1, 2}), "p"};
  const RoomShareInfo b{"R", "h", "d", accounts({2, 1}), "p"};
  EXPECT_TRUE(a == b);
  // Equal records must hash equal even when their accounts were inserted in another order. The
  // unequal records below are not checked for different hashes, since collisions are allowed.
  EXPECT_EQ(a.hashCode(), b.hashCode());
  // The first record fails on the number of accounts. The second has the same number but another
  // member, so comparing sizes alone would not catch it.
  const RoomShareInfo others[] = {{"R", "h", "d", accounts({1}), "p"},
                                  {"R", "h", "d", accounts({1, 3}), "p"},
                                  {"R", "h", "d", accounts({1, 2}), ""},
                                  {"R", "x", "d", accounts({1, 2}), "p"}};
  for (const RoomShareInfo& o : others) EXPECT_FALSE(a == o);
}

// ---- seen shares

TEST(SeenShares, FileForms) {
  TempDir dir;
  // The override is shared by the whole process, so it is cleared again at the end; later tests
  // would otherwise use this test's folder.
  setSupportDirOverride(QString::fromStdString(dir.path()));
  const std::string file = dir.path() + "/qo_seen_shares.txt";
  // No file gives no value, while the empty file further down gives an empty set. Callers can thus
  // tell a first run from a list in which nothing has been seen.
  EXPECT_FALSE(runTask(loadSeenSharedVids()).has_value());

  // The text mixes three line endings: CR LF, LF alone and CR alone. Blanks around a number are
  // trimmed, while the empty line and "abc" are skipped without failing the read.
  writeAll(file, "  12 \r\n\nabc\r34\n9007199254740993");
  auto got = runTask(loadSeenSharedVids());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->items(), (std::vector<int64_t>{12, 34, 9007199254740993}));

  VidSet two;
  two.insert(12);
  two.insert(34);
  runTask(saveSeenSharedVids(two));
  // Numbers are joined by line feeds with none after the last one.
  EXPECT_EQ(readAll(file), "12\n34");

  runTask(saveSeenSharedVids({}));
  EXPECT_EQ(readAll(file), "");
  got = runTask(loadSeenSharedVids());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  setSupportDirOverride(std::nullopt);
}

// ---- backup records

TEST(BackupRecords, StatusDefaultsAndFields) {
  // A refused reply has no status fields, so every field takes its default and the phase reads as
  // "off" instead of raising an error.
  const BackupStatus refused = BackupStatus::fromJson(json::parse(R"({"ok":false,"error":"no"})"));
  EXPECT_EQ(s(refused.phase), "off");
  EXPECT_EQ(refused.watching + refused.roots + refused.indexed + refused.pending, 0);
  EXPECT_TRUE(refused.lastError.isEmpty());
  EXPECT_TRUE(refused.rootStates.empty());
  EXPECT_TRUE(refused.config == BackupConfig{});

  const BackupStatus st = BackupStatus::fromJson(json::parse(R"({"ok":true,"phase":"uploading","watching":1,
      "roots":2,"indexed":10.9,"pending":3,"last_error":"","last_upload_ms":1734250000123,"current":"a",
      "uploaded":4,"root_states":[{"id":"r1","name":"A","state":"denied","detail":"x"},{"id":"","name":"B"},
      {"id":"r9","name":"C","state":"missing"}],
      "config":{"enabled":true,"target_host":"fd2f::1","target_share":"bk","target_label":"NAS",
      "my_device":"PC","roots":[{"id":"r1","name":"A","path":"/home/a","excludes":[1,"tmp"]}]}})"));
  EXPECT_EQ(s(st.phase), "uploading");
  // The fraction is cut off, not rounded: 10.9 gives 10.
  EXPECT_EQ(st.indexed, 10);
  ASSERT_EQ(st.rootStates.size(), 3u);
  // The second entry has no state field, and a missing state reads as "ok".
  EXPECT_EQ(s(st.rootStates[1].state), "ok");
  // A number among the excludes is turned into text, so 1 becomes "1".
  EXPECT_EQ(st.config.roots.at(0).excludes, (QStringList{"1", "tmp"}));
  EXPECT_TRUE(st.config.runnable());

  // A root is matched by id first. The name counts only for a state whose id is empty, so r2 finds
  // B, while r3 does not get the state of C, which belongs to r9. The last row shows that a
  // matching id wins although the names differ.
  struct Match {
    BackupRoot root;
    const char* state;  // null: none
  } matches[] = {
      {{"r1", "A", "", {}}, "denied"},
      {{"r2", "B", "", {}}, "ok"},     // by name, the state's id is empty
      {{"r3", "C", "", {}}, nullptr},  // id r9 differs: never by name
      {{"r9", "Z", "", {}}, "missing"},
  };
  for (const Match& m : matches) {
    auto got = st.stateFor(m.root);
    SCOPED_TRACE(s(m.root.id));
    if (!m.state) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(s(got->state), m.state);
    }
  }
  // When two states carry the same id, the first one in the list is returned.
  BackupStatus twice;
  twice.rootStates = {{"r1", "A", "partial", ""}, {"r1", "A", "denied", ""}};
  EXPECT_EQ(s(twice.stateFor({"r1", "A", "", {}})->state), "partial");
}

TEST(BackupRecords, WrongTypesFailTheRead) {
  // Missing fields have defaults, but a field that is present with the wrong type fails the whole
  // read. Text is not accepted as a number, so "3" is refused for pending, and an exclude may be a
  // number but not true.
  const char* bad[] = {
      R"({"phase":1})",
      R"({"pending":"3"})",
      R"({"current":5})",
      R"({"last_upload_ms":"x"})",
      R"({"root_states":[1]})",
      R"({"root_states":{}})",
      R"({"config":[]})",
      R"({"config":{"enabled":"yes"}})",
      R"({"config":{"roots":[{"excludes":[true]}]}})",
      R"({"config":{"roots":[{"path":3}]}})",
  };
  for (const char* text : bad) EXPECT_THROW(BackupStatus::fromJson(json::parse(text)), ReplyFormatError) << text;
  EXPECT_THROW(BackupIndexRow::fromJson(json::parse(R"({"dest":1})")), ReplyFormatError);
  const BackupIndexRow row = BackupIndexRow::fromJson(json::parse(
      R"({"root":"r1","path":"a/b.txt","dest":"d","size":10.9,"uploaded_ms":1734250000123,"source_exists":true})"));
  EXPECT_EQ(row.size, 10);
  EXPECT_EQ(row.uploadedMs, 1734250000123);
  EXPECT_TRUE(row.sourceExists);
}

TEST(BackupRecords, ConfigOutRunnableAndCopy) {
  EXPECT_EQ(BackupConfig{}.toJson().dump(),
            R"({"enabled":false,"target_host":"","target_share":"","target_label":"","my_device":"","roots":[]})");
  // An argument given as {} keeps the old value, while QString("") really sets an empty one. The
  // arguments are enabled, host, share, label, device and roots, in that order.
  const BackupConfig c = BackupConfig{}.copyWith(true, QString("fd2f::1"), QString(""), QString("NAS"), {},
                                                 std::vector<BackupRoot>{{"r1", "A", "/a", {}}});
  EXPECT_FALSE(c.runnable());  // no share
  // Each line changes the same base. Adding a share makes it runnable; switching it off or passing
  // an empty list of roots undoes that again. An empty vector replaces the roots, unlike {}.
  EXPECT_TRUE(c.copyWith({}, {}, QString("bk")).runnable());
  EXPECT_FALSE(c.copyWith(false, {}, QString("bk")).runnable());
  EXPECT_FALSE(c.copyWith({}, {}, QString("bk"), {}, {}, std::vector<BackupRoot>{}).runnable());
  EXPECT_EQ(c.toJson().dump(),
            R"({"enabled":true,"target_host":"fd2f::1","target_share":"","target_label":"NAS","my_device":"",)"
            R"("roots":[{"id":"r1","name":"A","path":"/a","excludes":[]}]})");
  // The service's own reader of backup_config.json takes the text as written.
  BackupConfig full = c.copyWith({}, {}, QString("백업"), {}, QString("PC"));
  // The backslash needs escaping in JSON, and "1" has to arrive as text, so this root checks both
  // on the way through the service's parser.
  full.roots.push_back({"r2", "B", "D:\\B", {"*.tmp", "1"}});
  torvane::service::BackupConfig read;
  ASSERT_TRUE(torvane::service::parse_backup_config(full.toJson().dump(), read));
  EXPECT_TRUE(read.enabled);
  EXPECT_EQ(read.target_host, "fd2f::1");
  EXPECT_EQ(read.target_share, "백업");
  EXPECT_EQ(read.target_label, "NAS");
  EXPECT_EQ(read.my_device, "PC");
  ASSERT_EQ(read.roots.size(), 2u);
  EXPECT_EQ(read.roots[1].path, "D:\\B");
  EXPECT_EQ(read.roots[1].excludes, (std::vector<std::string>{"*.tmp", "1"}));
  // Out and back in is the same record.
  const json back = json::parse(c.toJson().dump());
  EXPECT_TRUE(BackupConfig::fromJson(&back) == c);
}

// ---- backup folder rules

TEST(BackupFolderRules, Table) {
  i18n::setCurrentLang(AppLang::en);
  // Each path is checked against three functions at once. A system folder matches only as a whole
  // path piece, so C:\WindowsApps and /usrdata are ordinary folders. The drive letter may have
  // either case, but the folder name is compared exactly. Default names replace a colon with an
  // underscore, and fall back to "backup" when only dots and blanks are left.
  struct Case {
    const char* path;
    const char* kind;
    bool volume;
    const char* name;  // defaultRootName
  } cases[] = {
      {"C:\\", "volumeRoot", true, "C 드라이브"},
      {"c:", "volumeRoot", true, "C 드라이브"},
      {"/", "volumeRoot", true, "시스템 디스크"},
      {"", "volumeRoot", true, "시스템 디스크"},
      {"/Volumes/Data", "volumeRoot", true, "Data"},
      {"/Volumes/Data/x", "ok", false, "x"},
      {"C:\\Windows", "systemRoot", false, "Windows"},
      {"C:\\Windows\\System32", "systemRoot", false, "System32"},
      {"c:/Windows/", "systemRoot", false, "Windows"},
      {"C:\\WINDOWS", "ok", false, "WINDOWS"},
      {"C:\\WindowsApps", "ok", false, "WindowsApps"},
      {"D:\\", "volumeRoot", true, "D 드라이브"},
      {"D:\\Photos\\", "ok", false, "Photos"},
      {"\\\\server\\share", "ok", false, "share"},
      {"D:\\ . .", "ok", false, "backup"},
      {"/home/a/b:c", "ok", false, "b_c"},
      // The Linux volumes and system folders.
      {"/media/usb", "volumeRoot", true, "usb"},
      {"/media/alice/My Disk/", "volumeRoot", true, "My Disk"},
      {"/run/media/alice/Stick", "volumeRoot", true, "Stick"},
      {"/mnt/data", "volumeRoot", true, "data"},
      {"/mnt/data/photos", "ok", false, "photos"},
      {"/usr", "systemRoot", false, "usr"},
      {"/proc/1", "systemRoot", false, "1"},
      {"/etc/", "systemRoot", false, "etc"},
      {"/usrdata", "ok", false, "usrdata"},
      {"/home/alice", "ok", false, "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FolderVerdict v = judgeFolder(QString::fromUtf8(c.path));
    EXPECT_EQ(s(v.kind), c.kind);
    EXPECT_EQ(isVolumeRoot(QString::fromUtf8(c.path)), c.volume);
    EXPECT_EQ(s(defaultRootName(QString::fromUtf8(c.path))), c.name);
    // Only an accepted folder has an empty title; the other kinds must bring text to show.
    EXPECT_EQ(v.title.isEmpty(), std::string(c.kind) == "ok");
  }
  EXPECT_EQ(s(normFolderPath("\\\\server\\share")), "//server/share");
  EXPECT_EQ(s(driveDisplayName("c:")), "C 드라이브");
  // rfind with position 0 can match only at the start, so this checks how the text begins and
  // leaves its ending free.
  EXPECT_EQ(s(judgeFolder("D:\\").body).rfind("Every folder in D 드라이브 becomes", 0), 0u);
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(s(judgeFolder("D:\\").body).rfind("D 드라이브 안의 모든 폴더가", 0), 0u);
  EXPECT_EQ(s(judgeFolder("C:\\Windows").title), "이 폴더는 백업할 수 없습니다");
  // Both calls must return a reference to the same object, not a fresh one each time.
  EXPECT_EQ(&okVerdict(), &okVerdict());
  // This system's folders are explained with its own words in every language; a Windows path
  // keeps the Windows words.
  for (AppLang lang : {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant, AppLang::ja}) {
    i18n::setCurrentLang(lang);
    SCOPED_TRACE(static_cast<int>(lang));
    for (auto [path, word] : {std::pair{"/usr", "Linux"},
                              {"/proc/1", "Linux"},
                              {"/mnt/data", "lost+found"},
                              {"/media/alice/My Disk", "/proc"}}) {
      // The body is built from the language set above, so the verdict has to be fetched again on
      // each pass.
      const std::string body = s(judgeFolder(QString::fromUtf8(path)).body);
      EXPECT_EQ(body.find("Windows"), std::string::npos) << path << ": " << body;
      EXPECT_NE(body.find(word), std::string::npos) << path << ": " << body;
    }
    EXPECT_NE(s(judgeFolder("C:\\Windows").body).find("Windows"), std::string::npos);
    EXPECT_NE(s(judgeFolder("D:\\").body).find("Windows"), std::string::npos);
  }
  i18n::setCurrentLang(AppLang::ko);
}

TEST(BackupFolderRules, ListDrives) {
  // The escape \040 is the octal code of a blank and must be decoded in the result. /proc is in
  // the table but is not a drive to offer.
  const QString info =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:5 / /proc rw - proc proc rw\n"
      "40 22 8:17 / /media/alice/My\\040Disk rw - vfat /dev/sdb1 rw\n"
      "41 22 8:33 / /mnt/data rw - ext4 /dev/sdc1 rw\n"
      "42 22 8:34 / /mnt/gone rw - ext4 /dev/sdc2 rw\n";
  // Stands in for the disk: a mount whose folder is missing and a drive letter that does not exist
  // must both be left out.
  auto isDir = [](const QString& p) { return p != "/mnt/gone" && p != "Q:\\"; };
  const QStringList got = listDrivesFrom(info, isDir);
  QStringList want;
  // Expects 25 letters, A to Z without Q, followed by the mounts in table order.
  for (char c = 'A'; c <= 'Z'; ++c)
    if (c != 'Q') want << QString(QLatin1Char(c)) + ":\\";
  want << "/"
       << "/media/alice/My Disk"
       << "/mnt/data";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(listDrivesFrom("", [](const QString&) { return false; }).isEmpty());
  // The running system is asked for real, so only what holds on any Linux machine is checked: the
  // root folder comes first.
  const QStringList here = listDrives();
  ASSERT_FALSE(here.isEmpty());
  EXPECT_EQ(s(here[0]), "/");
}

// ---- the folder access push against a plain-socket stand-in of the service

TEST(FolderAclPush, SendsOnceAfterAChangeAndNothingWhenUnchanged) {
  FakeIpcServer server([](const std::string&) { return std::string(R"({"ok":true})"); });
  ServiceClient client(IpcEndpoint{QStringLiteral("127.0.0.1"), server.port(), 5000});
  AclFixture f;
  // The fixture's load() is not called. The first edit has to read this file itself before it
  // changes anything, or Docs would be missing from both the request and the saved file.
  writeAll(f.file(), R"({"Docs":[42,11]})");
  RoomShareRegistry rooms;
  FolderAclPush push;
  const AddrAccounts addrs{{"fd2f:9c0a:71e4::b", 42}, {"100.64.0.11", 0}};

  runTask(f.store.setAllowed("Music", accounts({9007199254740993, 7})));
  runTask(f.store.addFile("Docs", 42, "Z.txt"));
  runTask(f.store.addFile("Docs", 42, "a\\b.txt"));
  rooms.set("plan-share", {"Plan", "owner1", "OFFICE-PC", accounts({42, 11}), ""});
  // True means the lists were sent. The repeat finds the same addresses and revisions and sends
  // nothing, so the server has seen one request.
  EXPECT_TRUE(runTask(push.push(client, addrs, f.store, rooms)));
  EXPECT_FALSE(runTask(push.push(client, addrs, f.store, rooms)));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The raw text is compared, which fixes the order of the keys and shows that the large account
  // arrives digit for digit.
  EXPECT_EQ(
      reqs[0],
      R"({"cmd":"set_folder_acl","addr_accounts":[{"addr":"fd2f:9c0a:71e4::b","account":42},)"
      R"({"addr":"100.64.0.11","account":0}],)"
      R"("acl":[{"share":"Docs","accounts":[11,42]},{"share":"Music","accounts":[7,9007199254740993]}],)"
      R"("files":[{"account":42,"paths":["Docs/Z.txt","Docs/a\\b.txt"]}],)"
      R"("rooms":[{"share":"plan-share","room":"Plan","host":"owner1","device":"OFFICE-PC","accounts":[11,42],"parent":""}]})");

  // A deleted room stops granting: the next push sends the list without it.
  rooms.removeRoom("Plan");
  // Removing the room raised only the registry's revision, and that alone is enough to cause a new
  // push.
  EXPECT_TRUE(runTask(push.push(client, addrs, f.store, rooms)));
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1])["rooms"].dump(), "[]");
  // The old-form file was rewritten in the current form by the first change.
  EXPECT_EQ(readAll(f.file()).rfind(R"({"shares":{"Docs":[11,42],"Music":[7,9007199254740993]},"files":{"42":)", 0),
            0u);
}

TEST(FolderAclPush, FailedSendIsTriedAgain) {
  // The server answers every request with a refusal, which push has to raise as an error and not
  // take for a delivery.
  FakeIpcServer server([](const std::string&) { return std::string(R"({"ok":false,"error":"busy"})"); });
  ServiceClient client(IpcEndpoint{QStringLiteral("127.0.0.1"), server.port(), 5000});
  AclFixture f;
  RoomShareRegistry rooms;
  FolderAclPush push;
  EXPECT_ANY_THROW(runTask(push.push(client, {}, f.store, rooms)));
  // Nothing changed between the two calls, yet the second must send again. The state may be
  // remembered as sent only after the service accepts it; otherwise a refused list would never
  // arrive.
  EXPECT_ANY_THROW(runTask(push.push(client, {}, f.store, rooms)));
  EXPECT_EQ(server.requests().size(), 2u);
  // The signature joins the address pairs in the given order with both revisions, so a change in
  // any of the three causes a push.
  EXPECT_EQ(s(FolderAclPush::signature({{"a", 1}, {"b", 0}}, 3, 4)), "a=1,b=0|rev3|room4");
}
