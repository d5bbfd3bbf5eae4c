// The share registry: registration rules and names, shares.json bytes, restore with migration,
// unreadable files kept aside, failed saves reported, reachability.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "talk/src/share_registry_detail.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using tvd_test::LogCapture;
using tvd_test::TempDir;
using tvd_test::slurp;

namespace {

// Each test gets its own data folder, its own root for shared folders and a registry that neither
// serves nor watches by itself. Tests run the watch's pass by calling share_check_reachability, so
// its timing is under their control.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { reg_ = fresh(); }
  // Opens a registry on the same data folder. Assigning the result to reg_ acts as a restart: the
  // list in memory is gone, and share_restore_all has to rebuild it from shares.json. The new
  // registry is made before the old one is destroyed.
  std::unique_ptr<ShareRegistry> fresh() {
    ShareRegistryOptions o;
    o.serve = false;
    o.watch = false;
    return make_share_registry((data_.path / "QO").string(), o);
  }
  std::string folder(const std::string& rel) {
    fs::create_directories(root_.path / rel);
    return (root_.path / rel).string();
  }
  torvane::Status add(const std::string& path, const std::string& origin = "user") {
    ShareRegisterArgs a;
    a.path = path;
    a.origin = origin;
    return share_register(*reg_, a);
  }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& r : share_list(*reg_)) n.push_back(r.name);
    return n;
  }
  // Reads the server's own list, under its mutex, where names() asks the registry. Tests compare
  // the two to see that they stay in step.
  std::vector<std::string> served_names() {
    std::lock_guard<std::mutex> lk(reg_->served->mu);
    std::vector<std::string> n;
    for (const auto& s : reg_->served->list) n.push_back(s.name);
    return n;
  }
  fs::path shares_json() const { return data_.path / "QO" / "shares.json"; }

  // Declaration order matters here: the log capture exists before any registry can log, and reg_,
  // declared last, is destroyed before the folders it works in.
  LogCapture log_;
  TempDir data_{"regdata"}, root_{"regroot"};
  std::unique_ptr<ShareRegistry> reg_;
};

}  // namespace

TEST_F(RegistryTest, RegistrationRefusals) {
  std::string docs = folder("docs");
  std::ofstream(root_.path / "file.txt") << "x";
  // The ideographic space U+3000 counts as blank, like a space or tab, and messages quote the path
  // after trimming. The NUL case passes its length explicitly, since a string built from the bare
  // literal would stop at the first byte.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "shared folder path is empty"},
      {" \t\xE3\x80\x80 ", "shared folder path is empty"},
      {"  " + docs + "/missing  ", "not a folder: " + docs + "/missing"},
      {(root_.path / "file.txt").string(), "not a folder: " + (root_.path / "file.txt").string()},
      {"D:\\Photos", "drive_letter_not_visible"},
      {"x", "shared folder path is not absolute: x"},
      {".", "shared folder path is not absolute: ."},
      {"..", "shared folder path is not absolute: .."},
      {"docs/../..", "shared folder path is not absolute: docs/../.."},
      {docs + std::string("\0/x", 3), "shared folder path holds a NUL character"},
      // No SMB server answers on loopback: the attach fails and nothing stays mounted.
      {"//127.0.0.1/docs/photos", "unreachable (win32 53)"},
      {"\\\\127.0.0.1\\docs", "unreachable (win32 53)"},
  };
  for (const auto& c : cases) {
    auto st = add(c.path);
    EXPECT_FALSE(st) << c.path;
    EXPECT_EQ(st.error(), c.error) << c.path;
  }
  EXPECT_TRUE(share_list(*reg_).empty());
  // A refused registration must not create the file either.
  EXPECT_FALSE(fs::exists(shares_json()));
  // A mount left behind under the data folder would be listed here.
  EXPECT_EQ(slurp("/proc/self/mountinfo").find(data_.path.string()), std::string::npos);
}

TEST_F(RegistryTest, NamesOriginsAndOrder) {
  // Three of the folders share a base name when case is ignored, which forces the numbering
  // checked below.
  std::string a = folder("a/docs"), b = folder("b/docs"), c = folder("c/Docs"), p = folder("Photos");
  ASSERT_TRUE(add("  " + p + "/  "));  // trimmed, trailing slash kept
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(add(c));
  // Names are compared without case but keep their spelling, and the number counts on through the
  // group: docs, docs-2, Docs-3.
  EXPECT_EQ(names(), (std::vector<std::string>{"Photos", "docs", "docs-2", "Docs-3"}));
  EXPECT_EQ(served_names(), names());
  EXPECT_EQ(share_list(*reg_)[0].path, p + "/");
  EXPECT_TRUE(log_.contains("share: serving " + p + "/ over WebDAV"));

  // Removing the first docs renames the later ones; the path must match exactly.
  EXPECT_EQ(share_remove(*reg_, a + "/").error(), "no such shared folder");
  EXPECT_EQ(share_remove(*reg_, root_.str() + "/A/docs").error(), "no such shared folder");
  EXPECT_TRUE(share_remove(*reg_, a));
  EXPECT_TRUE(log_.contains("share: stopped sharing " + a));
  // The numbers are worked out again from what is left, so the former docs-2 is now docs and
  // Docs-3 is Docs-2. A share's name can therefore change when another share is removed.
  EXPECT_EQ(names(), (std::vector<std::string>{"Photos", "docs", "Docs-2"}));
  EXPECT_EQ(served_names(), names());

  // Registering a path again moves it to the end; "app" never replaces "user".
  ASSERT_TRUE(add(p + "/", "app"));
  auto rows = share_list(*reg_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().path, p + "/");
  EXPECT_EQ(rows.back().origin, "user");
  std::string room = folder("room");
  ASSERT_TRUE(add(room, "app"));
  std::string caps = folder("caps");
  // Only the exact lower-case "app" is taken as that origin; "APP" is recorded as "user".
  ASSERT_TRUE(add(caps, "APP"));
  rows = share_list(*reg_);
  // By now the order is the two docs folders, Photos, room, caps, so room is at index 3 and caps
  // at 4.
  EXPECT_EQ(rows[3].origin, "app");
  EXPECT_EQ(rows[4].origin, "user");
  {
    std::lock_guard<std::mutex> lk(reg_->served->mu);
    EXPECT_FALSE(reg_->served->list[3].user_origin);
    EXPECT_TRUE(reg_->served->list[4].user_origin);
  }
  // The one-byte path of the file system root is a folder too.
  ASSERT_TRUE(add("/"));
  EXPECT_EQ(served_names().back(), "share");  // (share_list would count the whole disk)
}

TEST_F(RegistryTest, BaseNames) {
  // Both kinds of slash separate, and trailing separators and "." parts are skipped: "/srv/x/./"
  // gives "x". A bare drive gives its letter without the colon, and a path with no name left gives
  // "share".
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"D:\\Photos\\", "Photos"},
      {"D:\\", "D"},
      {"d:", "d"},
      {"/", "share"},
      {"", "share"},
      {"/srv/x/./", "x"},
      {"\\\\nas\\docs\\photos", "photos"},
      {" /a/b ", "b"},
      {"C:/a/.", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_base_name(c.path), c.base) << c.path;
}

TEST_F(RegistryTest, SharesJsonBytesAndListRows) {
  // A backslash and a quote are legal in a Linux file name, and both must be escaped in JSON.
  std::string odd = folder("a\\b\"c");
  std::string room = folder("room");
  std::ofstream(fs::path(room) / "one.txt") << "1";
  fs::create_directories(fs::path(room) / "sub");
  std::ofstream(fs::path(room) / "sub" / "two.txt") << "2";
  ASSERT_TRUE(add(odd));
  ASSERT_TRUE(add(room, "app"));
  // Covers only the two characters these paths need, not JSON escaping in general.
  auto esc = [](std::string s) {
    std::string o;
    for (char ch : s) {
      if (ch == '\\' || ch == '"') o += '\\';
      o += ch;
    }
    return o;
  };
  // A local share keeps the folder it was shared as, and which folder that is.
  auto identity = [&](const std::string& p) {
    // Device and inode differ from run to run, so the expected text takes them from the file
    // system.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return ",\n    \"folder\": \"" + esc(p) + "\",\n    \"device\": " + std::to_string(st.st_dev) +
           ",\n    \"inode\": " + std::to_string(st.st_ino);
  };
  // The file is compared byte for byte, so key order, the two-space indent and the lack of a final
  // newline are all part of the format.
  const std::string golden = "[\n  {\n    \"path\": \"" + esc(odd) +
                             "\",\n    \"origin\": \"user\",\n    \"peers\": [\n      \"account\"\n"
                             "    ],\n    \"listen\": \"\"" +
                             identity(odd) + "\n  },\n  {\n    \"path\": \"" + esc(room) +
                             "\",\n    \"origin\": \"app\",\n    \"peers\": [\n      \"account\"\n"
                             "    ],\n    \"listen\": \"\"" +
                             identity(room) + "\n  }\n]";
  EXPECT_EQ(slurp(shares_json()), golden);
  EXPECT_EQ(shares_to_json({}), "[]");

  auto rows = share_list(*reg_);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    // The stored listen text is empty; the row shows the port in its place.
    EXPECT_EQ(r.listen, "9800");
    EXPECT_TRUE(r.connected.empty());
    EXPECT_EQ(r.owner, "");
    EXPECT_FALSE(r.received);
    EXPECT_TRUE(r.online);  // never checked
    EXPECT_EQ(r.peers, std::vector<std::string>{"account"});
  }
  EXPECT_EQ(rows[0].name, "b\"c");  // both slashes separate
  // Files are counted through subfolders: one.txt and sub/two.txt make 2, and the folder sub is
  // not counted.
  EXPECT_EQ(rows[1].files, 2u);

  // A pass of the watch marks a vanished folder offline, once in the log.
  fs::remove_all(room);
  share_check_reachability(*reg_);
  // The second pass finds the same state as the first and must add nothing to the log.
  share_check_reachability(*reg_);
  rows = share_list(*reg_);
  EXPECT_TRUE(rows[0].online);
  EXPECT_FALSE(rows[1].online);
  EXPECT_EQ(rows[1].files, 0u);
  EXPECT_EQ(log_.count("share: " + room + " is unreachable"), 1u);
  // The first check of a share logs its state even when it is reachable, as there is no earlier
  // result to compare with.
  EXPECT_EQ(log_.count("share: " + odd + " is reachable"), 1u);

  // Stopping the server empties what is served, not the list.
  share_server_stop(*reg_);
  EXPECT_TRUE(served_names().empty());
  EXPECT_EQ(share_list(*reg_).size(), 2u);
}

// Every control character of a name is written escaped, and the file reads back whole.
TEST_F(RegistryTest, ControlCharactersReadBack) {
  std::vector<ShareEntry> list;
  for (int c = 1; c <= 0x20; ++c) {
    // Covers bytes 1 to 0x1F, with 0x7F in place of the last value. NUL is left out because
    // registration refuses it in a path.
    const char byte = static_cast<char>(c == 0x20 ? 0x7F : c);
    list.push_back({"/srv/a" + std::string(1, byte) + "b", "user", {"account"}, "", "", 0, 0});
  }
  const std::string text = shares_to_json(list);
  for (unsigned char ch : text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7F)) << int(ch);
  EXPECT_NE(text.find("/srv/a\\u007fb"), std::string::npos);
  EXPECT_NE(text.find("/srv/a\\u001bb"), std::string::npos);
  auto back = load_shares(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, list);
}

TEST_F(RegistryTest, RestoreMigratesLegacyRecords) {
  std::string app_md = folder("notes"), plain = folder("plain"), mail = folder("kim@example.com");
  std::string suffixed = folder("Team-Share"), room = folder("proj"), hangul = folder("h");
  std::ofstream(fs::path(app_md) / "main.md") << "#";
  // A folder named after its parent with "-share" added is one of the signs that a legacy record
  // belongs to an app. The other folders here show a main.md, a name shaped like a mail address, a
  // "-Share" ending and a Hangul document name; the empty plain folder shows none and becomes
  // "user".
  fs::create_directories(fs::path(room) / "proj-share");
  std::ofstream(fs::path(hangul) / "\xEB\xB0\xA9\xEB\xAC\xB8\xEC\x84\x9C.md") << "#";
  fs::create_directories(shares_json().parent_path());
  // Records may be objects or bare arrays, in one list. Unknown keys such as "extra" are skipped,
  // missing fields are filled in, and blanks after the list are accepted. The last path does not
  // exist on disk, yet its record is still restored.
  const std::string stored = "[{\"path\": \"" + app_md +
                             "\", \"peers\": [], \"extra\": {\"x\": [1]}},\n"
                             " [\"" +
                             plain +
                             "\"],\n"
                             " {\"listen\": \"x\", \"path\": \"" +
                             mail +
                             "\"},\n"
                             " [\"" +
                             suffixed +
                             "\", \"legacy\", [\"a\", \"b\"]],\n"
                             " {\"path\": \"" +
                             room +
                             "\", \"origin\": \"legacy\"},\n"
                             " {\"path\": \"" +
                             hangul +
                             "\", \"origin\": \"legacy\"},\n"
                             " {\"path\": \"" +
                             plain + "/x\", \"origin\": \"app\", \"peers\": [\"account\"]}]\r\n\t ";
  std::ofstream(shares_json(), std::ios::binary) << stored;
  share_restore_all(*reg_);
  auto rows = share_list(*reg_);
  ASSERT_EQ(rows.size(), 7u);
  const char* origins[] = {"app", "user", "app", "app", "app", "app", "app"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].origin, origins[i]) << rows[i].path;
    // Whatever peers were stored, none, an empty list or "a" and "b", the row ends up with
    // "account" alone.
    EXPECT_EQ(rows[i].peers, std::vector<std::string>{"account"});
  }
  EXPECT_TRUE(log_.contains("share: restoring " + mail));
  // Rewritten with the migrated records; the stored listen text stays.
  auto again = load_shares(slurp(shares_json()));
  ASSERT_TRUE(again.has_value());
  // Order is kept through the rewrite, so index 2 is still the record that stored "x".
  EXPECT_EQ((*again)[2].listen, "x");
  EXPECT_EQ((*again)[1].origin, "user");
  EXPECT_EQ(served_names().size(), 7u);

  // Nothing to migrate: the file is left as it is.
  std::string now = slurp(shares_json());
  // A second restart now reads records that are already migrated.
  reg_ = fresh();
  share_restore_all(*reg_);
  EXPECT_EQ(slurp(shares_json()), now);
  EXPECT_EQ(share_list(*reg_).size(), 7u);
}

TEST_F(RegistryTest, UnreadableFileIsKeptAside) {
  // One bad record rejects the whole text; there is no partial list. An array record may hold at
  // most seven fields, so the one with eight is refused.
  const char* bad[] = {
      "[{\"path\": \"/a\", \"path\": \"/b\"}]",                  // a key twice
      "[{\"path\": \"/a\"}] x",                                  // text after the list
      "[{\"path\": 5}]",                                         // wrong kind
      "[{\"origin\": \"user\"}]",                                // no path
      "[[\"/a\", \"user\", [], \"\", \"/a\", 1, 2, \"more\"]]",  // array too long
      "{\"path\": \"/a\"}",                                      // not a list
      "[{\"path\": \"/a\"",                                      // torn
  };
  for (const char* text : bad) EXPECT_FALSE(load_shares(text).has_value()) << text;
  // An empty list is a valid result, distinct from no result.
  EXPECT_TRUE(load_shares("[]").has_value());

  std::string docs = folder("docs");
  fs::create_directories(shares_json().parent_path());
  std::ofstream(shares_json()) << "[{\"path\": \"" + docs + "\"";  // torn write
  share_restore_all(*reg_);
  EXPECT_TRUE(share_list(*reg_).empty());
  // The bad file is moved away and no empty one is written in its place, so the next start finds
  // no file at all.
  EXPECT_FALSE(fs::exists(shares_json()));
  std::vector<fs::path> aside;
  // The name ends in a part that varies, so the file is found by its prefix.
  for (const auto& e : fs::directory_iterator(shares_json().parent_path()))
    if (e.path().filename().string().rfind("shares.json.unreadable-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "[{\"path\": \"" + docs + "\"");
  EXPECT_TRUE(log_.contains("share: shares.json is unreadable, kept as " + aside[0].string()));
  // The next registration starts a new file; the kept one stays.
  ASSERT_TRUE(add(docs));
  EXPECT_TRUE(load_shares(slurp(shares_json())).has_value());
  EXPECT_TRUE(fs::exists(aside[0]));
}

TEST_F(RegistryTest, FailedSaveIsReportedAndChangesNothing) {
  std::string a = folder("a"), b = folder("b");
  ASSERT_TRUE(add(a));
  const std::string before = slurp(shares_json());
  // shares.json cannot be replaced while a folder stands in its place.
  fs::rename(shares_json(), data_.path / "saved.json");
  // The inner folder makes sure that what stands at shares.json is a folder with something in it.
  fs::create_directories(shares_json() / "blocker");
  auto err = add(b);
  ASSERT_FALSE(err);
  // Only the start is fixed; the reason after it comes from the failure.
  EXPECT_EQ(err.error().rfind("could not save shares.json: ", 0), 0u) << err.error();
  EXPECT_EQ(share_list(*reg_).size(), 1u);
  // The registry's list, the served list and the log must all look as if the call never happened.
  // Otherwise a share would be served now and be gone after a restart.
  EXPECT_EQ(served_names(), std::vector<std::string>{"a"});
  // Removal follows the same rule: if the shorter list cannot be saved, the share stays registered
  // and served.
  err = share_remove(*reg_, a);
  ASSERT_FALSE(err);
  EXPECT_EQ(share_list(*reg_).size(), 1u);
  EXPECT_EQ(served_names(), std::vector<std::string>{"a"});
  EXPECT_FALSE(log_.contains("share: serving " + b));
  EXPECT_FALSE(log_.contains("share: stopped sharing " + a));
  fs::remove_all(shares_json());
  fs::rename(data_.path / "saved.json", shares_json());
  EXPECT_EQ(slurp(shares_json()), before);
}

TEST_F(RegistryTest, ConcurrentRegistrationsAllLand) {
  std::vector<std::string> paths;
  // All 16 folders are called docs, so the threads compete for names as well as for the file.
  for (int i = 0; i < 16; ++i) paths.push_back(folder("c/" + std::to_string(i) + "/docs"));
  std::vector<std::thread> threads;
  // The path is captured by value, so each thread works on its own copy.
  for (const auto& p : paths) threads.emplace_back([&, p] { EXPECT_TRUE(add(p)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(share_list(*reg_).size(), 16u);
  // Memory and file are checked separately: a save from an outdated list would lose entries only
  // in the file.
  auto stored = load_shares(slurp(shares_json()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 16u);
  std::vector<std::string> n = names();
  // std::unique finds only neighbouring duplicates, so the names are sorted first.
  std::sort(n.begin(), n.end());
  EXPECT_EQ(std::unique(n.begin(), n.end()), n.end());  // names stay unique
}

namespace {

using ShareServerLocalRootIdentity = RegistryTest;

// Three answers are possible: no value if nothing is served under that name, an empty FolderId if
// the share is listed without a folder pinned to it, or the identity of the pinned folder.
std::optional<torvane::talk::FolderId> served_pin(ShareRegistry& reg, const std::string& name) {
  std::lock_guard<std::mutex> lk(reg.served->mu);
  for (const auto& s : reg.served->list)
    if (s.name == name) return s.pinned;
  return std::nullopt;
}

// stat follows links, so for a link this gives the identity of its target.
torvane::talk::FolderId id_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

}  // namespace

// A share's folder missing at restore that comes back as a link is not served by the watch's
// pass (and said once in the log); the folder shared, back in its place, is served again. A
// record from before the folder's identity was kept gets it at restore.
TEST_F(ShareServerLocalRootIdentity, MissingRootComingBackIsJudgedByItsIdentity) {
  const std::string docs = folder("docs"), outside = folder("outside");
  // Taken before the folder is moved. A rename within one file system keeps device and inode, so
  // the folder has the same identity when it comes back.
  const torvane::talk::FolderId real = id_of(docs);
  ASSERT_TRUE(add(docs));
  fs::rename(docs, root_.path / "docs.away");
  reg_ = fresh();
  share_restore_all(*reg_);
  // The missing folder's share stays in the served list, but with nothing pinned.
  EXPECT_EQ(served_pin(*reg_, "docs"), torvane::talk::FolderId{});
  // The link leads to a real folder, so a check that the path exists and is a folder would accept
  // it. Only the identity tells the two apart.
  fs::create_directory_symlink(outside, docs);
  for (int pass = 0; pass < 2; ++pass) {
    share_check_reachability(*reg_);
    EXPECT_EQ(served_pin(*reg_, "docs"), torvane::talk::FolderId{});
  }
  EXPECT_EQ(log_.count("share: " + docs + " is not the folder that was shared (" + docs + ")"), 1u);
  // Removes the link itself, not the folder it points to, which frees the name for the rename.
  fs::remove(docs);
  fs::rename(root_.path / "docs.away", docs);
  share_check_reachability(*reg_);
  EXPECT_EQ(served_pin(*reg_, "docs"), real);

  // A record without the identity: taken at restore, and stored.
  std::ofstream(shares_json()) << "[{\"path\": \"" + docs + "\", \"origin\": \"user\"}]";
  reg_ = fresh();
  share_restore_all(*reg_);
  EXPECT_EQ(served_pin(*reg_, "docs"), real);
  // The identity must reach the file, not just memory, or the next restart would again have
  // nothing to compare with.
  EXPECT_NE(slurp(shares_json()).find("\"inode\": " + std::to_string(real.ino)), std::string::npos);
}
