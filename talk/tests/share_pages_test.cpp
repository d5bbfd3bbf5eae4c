/*
 * Tests the share server's pages in two ways: over a real loopback connection, where whole answers
 * are compared with stored bytes, and by calling the page functions directly, where the caller,
 * the access tables and the folder can be chosen freely. Direct answers carry their body as a
 * coroutine, which a small helper runs to its end before the text is searched. The root fixture
 * gives one served list and one set of tables to both the running server and the direct calls, so
 * a change to the tables counts for the next answer. Folder tests build their trees in temporary
 * directories.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The root answers byte for byte (golden files, checked with xmllint), the share list for the
// owner and for guests, the page pieces, and the folder pages with their rows, counts, sizes,
// dates, room titles and breadcrumbs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/checkout.h"
#include "talk/src/webdav/browse_page.h"
#include "talk/src/webdav/share_pages.h"
#include "talk/src/webdav/share_server.h"
#include "talk/tests/support/fake_access_tables.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using namespace tvd_test;

namespace {

// Points into the source checkout, so regenerated golden files land where they are kept.
const std::string kGolden = torvane::testkit::source_dir() + "/talk/tests/golden/";

// The text of a string body (the pages are built whole).
std::string body_text(const HttpResponse& r) {
  std::string out;
  // An answer without a body, as for HEAD, reads as empty text.
  if (!r.body) return out;
  boost::asio::io_context io;
  // This only queues the coroutine; io.run() below does the work and returns once it has finished.
  // That is why capturing the locals by reference is sound.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          // The first piece that is not Data ends the text, whatever its kind.
          BodyPiece p = co_await r.body->next();
          if (p.kind != BodyPiece::Kind::Data) break;
          out += p.data;
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

// Moves on by one character after each hit, so overlapping matches count too.
size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

class RootAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path / "docs");
    fs::create_directories(dir_.path / "amp");
    fs::create_directories(dir_.path / "chat");
    fs::create_directories(dir_.path / "quoted");
    std::ofstream(dir_.path / "file") << "x";
    // Each entry tests one reason to be listed or left out: the false flag, a missing folder, a
    // plain file in place of a folder, and names that need escaping.
    served_->list = {{"docs", (dir_.path / "docs").string(), true},
                     {"a&b c", (dir_.path / "amp").string(), true},
                     {"chat-share", (dir_.path / "chat").string(), false},  // the app's: never listed
                     {"gone", (dir_.path / "missing").string(), true},      // folder deleted
                     {"notdir", (dir_.path / "file").string(), true},
                     {"it's \"<q>\"", (dir_.path / "quoted").string(), true}};
    // Maps a share to the guest ids that may see it. "a&b c" has no entry, so the owner sees it
    // and guests do not; the entry with 4294967295 keeps its share out of the owner's list.
    tables_->acl = {{"docs", {7}}, {"it's \"<q>\"", {4294967295u}}};
    ShareServerOptions o;
    // Port 0 lets the system choose a free port, so these tests need neither root nor a network
    // namespace. The options, with the tables, must be filled in before the start.
    o.access = tables_;
    server_ = ShareServer::start(served_, "127.0.0.1:0", o);
    // No bind within 5 seconds becomes port 0, which the assertion below turns into a failure
    // before a test tries to connect.
    port_ = server_->wait_bound(std::chrono::seconds(5)).value_or(0);
    ASSERT_NE(port_, 0);
  }
  // Opens a new connection for each request, so no answer depends on the one before it.
  std::string exchange(const std::string& head) {
    Client c(port_);
    c.send(head);
    return c.read();
  }
  // The golden file's bytes; TORVANE_WRITE_GOLDEN=1 writes `got` into it first.
  std::string golden(const std::string& name, const std::string& got) {
    // Only the presence of the variable counts, not its value. In that mode the comparison matches
    // what was just written, so the changed files have to be looked at by hand. The temporary
    // stream is closed at the end of the statement, before the file is read back.
    if (getenv("TORVANE_WRITE_GOLDEN")) std::ofstream(kGolden + name, std::ios::binary) << got;
    return slurp(kGolden + name);
  }

  TempDir dir_{"root"};
  ServedSharesPtr served_ = std::make_shared<ServedShares>();
  std::shared_ptr<FakeAccessTables> tables_ = std::make_shared<FakeAccessTables>();
  // Declared after the folder, the list and the tables, so the server is destroyed before them.
  std::unique_ptr<ShareServer> server_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(RootAnswers, OptionsAndPropfindByteForByte) {
  // The Date header changes from run to run, so it is taken out before the bytes are compared.
  const std::string options =
      without_date(exchange("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(options, golden("root_options.http", options));
  // Only an explicit depth of 0 gets the short answer. A missing, empty or infinite depth is
  // answered like 1, so the root never expands into whole trees.
  struct Case {
    const char* depth;
    const char* file;
  } cases[] = {
      {"Depth: 0\r\n", "root_propfind_depth0.http"},
      {"Depth: 1\r\n", "root_propfind_depth1.http"},
      {"", "root_propfind_depth1.http"},
      {"Depth: infinity\r\n", "root_propfind_depth1.http"},
      {"Depth: \r\n", "root_propfind_depth1.http"},
  };
  for (const auto& c : cases) {
    // The target is // on purpose: it must be answered as the root too.
    std::string got = without_date(exchange(std::string("PROPFIND // HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.depth +
                                            "Connection: close\r\n\r\n"));
    EXPECT_EQ(got, golden(c.file, got)) << c.depth;
    // The body is well-formed XML.
    std::string out;
    // The body starts 4 bytes after the start of the blank-line marker, and xmllint reads it from
    // standard input.
    EXPECT_EQ(run_command({"xmllint", "--noout", "-"}, &out, 30, got.substr(got.find("\r\n\r\n") + 4)), 0) << out;
  }
  // Method names are case-sensitive, so the lower-case propfind is refused like the writing
  // methods.
  for (const char* m : {"PUT", "DELETE", "MKCOL", "PROPPATCH", "POST", "propfind", "LOCK", "MOVE"}) {
    std::string got = exchange(std::string(m) +
                               " / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 405 Method Not Allowed") << m;
  }
}

TEST_F(RootAnswers, ShareListForOwnerAndGuests) {
  HttpRequest get;
  get.method = "GET";
  get.target = "/";
  // Calls root_answer directly because a loopback connection could not choose its caller. The
  // request is captured by reference, so its current method applies at each call.
  auto listed = [&](const CallerIdentity& who) {
    std::string page = body_text(root_answer(get, served_, who, *tables_));
    std::vector<std::string> rows;
    for (size_t p = page.find("<a class=\"row\" href=\""); p != std::string::npos;
         p = page.find("<a class=\"row\" href=\"", p + 1)) {
      // The marker searched for is 21 characters long, so this is the first character of the
      // address, which runs to the next quote.
      size_t a = p + 21;
      rows.push_back(page.substr(a, page.find('"', a) - a));
    }
    return std::make_pair(rows, page);
  };
  const CallerIdentity owner{CallerIdentity::Kind::Owner, 0};
  auto [rows, page] = listed(owner);
  // Rows keep the order of the served list: sorting by name would put "a&b c" first. The address
  // is percent-encoded, while the visible name below is HTML-escaped.
  EXPECT_EQ(rows, (std::vector<std::string>{"/docs/", "/a%26b%20c/"}));
  EXPECT_NE(page.find("<span class=\"nm\">a&amp;b c</span>"), std::string::npos);
  // The footer says "2 shared folders", the number of rows shown and not the six entries served.
  EXPECT_NE(page.find("<footer><span>공유 폴더 2개</span>"), std::string::npos);
  EXPECT_NE(page.find("<title>VezIvodu</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"crumb\">이 기기가 공유한 폴더</div>"), std::string::npos);
  // HEAD: the same headers, no body.
  get.method = "HEAD";
  HttpResponse head = root_answer(get, served_, owner, *tables_);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(std::string(head.headers["Content-Type"]), "text/html; charset=utf-8");
  // Compared with the size of the owner's GET page in bytes; the Korean text takes more than one
  // byte per character, so a character count would be too small.
  EXPECT_EQ(std::string(head.headers["Content-Length"]), std::to_string(page.size()));
  EXPECT_FALSE(head.body);
  // Put back because listed() uses this same request, and a HEAD would give it no body to read.
  get.method = "GET";
  EXPECT_EQ(listed({CallerIdentity::Kind::Guest, 7}).first, (std::vector<std::string>{"/docs/"}));
  // Guest 8 is in no entry, and still gets a page, whose footer says that there are no shared
  // folders.
  auto [none, empty_page] = listed({CallerIdentity::Kind::Guest, 8});
  EXPECT_TRUE(none.empty());
  EXPECT_NE(empty_page.find("<ul></ul><footer><span>공유한 폴더가 없습니다</span>"), std::string::npos);
  // Every guest sees a share open to all; the owner sees the hidden one only when unhidden.
  tables_->acl["it's \"<q>\""] = {0};
  auto [guest_rows, guest_page] = listed({CallerIdentity::Kind::Guest, 8});
  // The name has an apostrophe, quotes and angle brackets: all are percent-encoded in the address,
  // but in the text below the apostrophe stays as it is.
  EXPECT_EQ(guest_rows, (std::vector<std::string>{"/it%27s%20%22%3Cq%3E%22/"}));
  EXPECT_NE(guest_page.find("<span class=\"nm\">it's &quot;&lt;q&gt;&quot;</span>"), std::string::npos);
}

TEST(PagePieces, EscapingRowsAndEntries) {
  // The apostrophe is not escaped, so the result fits element text and double-quoted attributes,
  // but not single-quoted ones.
  EXPECT_EQ(html_escape("a&<b>\"c'"), "a&amp;&lt;b&gt;&quot;c'");
  // The row escapes the address for HTML but does not percent-encode it: the space stays. Callers
  // must pass an address that is already encoded.
  EXPECT_EQ(render_list_row("/a b/\"", false, "<n>", "1 B"),
            "<li class=\"file\"><a class=\"row\" href=\"/a b/&quot;\"><span class=\"ic\">&#9675;</span>"
            "<span class=\"nm\">&lt;n&gt;</span><span class=\"meta\">1 B</span></a></li>");
  // The same rule holds for a DAV entry: & becomes &amp; in both the address and the name, and
  // nothing is percent-encoded.
  EXPECT_EQ(render_dav_entry("/x&y/", "x&y"),
            "<D:response><D:href>/x&amp;y/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
            "</D:resourcetype><D:displayname>x&amp;y</D:displayname></D:prop><D:status>HTTP/1.1 200 OK"
            "</D:status></D:propstat></D:response>\n");
  // The spaces around host and device are there to be trimmed in the host line.
  RoomShareRecord room{"R", "  Kim  ", " laptop ", "", {}};
  std::string p = render_share_page("T<", "<a href=\"/\">c</a>", "", "F&", &room);
  // The title appears twice in the page and must be escaped both times.
  EXPECT_EQ(count_of(p, "T&lt;"), 2u);
  EXPECT_NE(p.find("torvane <i>프로젝트</i>"), std::string::npos);
  EXPECT_NE(p.find("<div class=\"host\">호스트 Kim · laptop</div>"), std::string::npos);
  // A host of spaces counts as missing, so the line names the device alone. With the device empty
  // as well, below, the line is dropped.
  room.host = " ";
  EXPECT_NE(render_share_page("T", "", "", "", &room).find("<div class=\"host\">호스트 기기 laptop</div>"),
            std::string::npos);
  room.device = "";
  EXPECT_EQ(render_share_page("T", "", "", "", &room).find("class=\"host\""), std::string::npos);
  EXPECT_NE(render_share_page("T", "", "", "", nullptr).find("torvane <i>VezIvodu</i>"), std::string::npos);
  // The mark is drawn twice by reference, which works only if the page also defines the element
  // with the id mk, checked next.
  EXPECT_EQ(count_of(p, "<use href=\"#mk\"/>"), 2u);
  EXPECT_NE(p.find("id=\"mk\""), std::string::npos);
}

TEST(FolderPage, SizesDatesAndNames) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it is divided by 1024 and
  // rounds to "1024.0 KB". 1280 is exactly 1.25 KB and shows as 1.2. TB is the largest unit, so 5
  // << 50 bytes give 5120.0 TB.
  struct S {
    uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 B"},       {512, "512 B"},         {1023, "1023 B"},    {1024, "1.0 KB"},          {1280, "1.2 KB"},
      {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5ull << 50, "5120.0 TB"},
  };
  for (const auto& s : sizes) EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;
  const char* tz = getenv("TZ");
  // Copied because setenv below may invalidate the pointer; afterwards tz only tells whether the
  // variable was set.
  std::string saved = tz ? tz : "";
  setenv("TZ", "Asia/Seoul", 1);
  // Seoul is 9 hours ahead of UTC, so 00:07 becomes 09:07.
  EXPECT_EQ(date_text(1709597220), "2024-03-05 09:07");  // 00:07 UTC
  EXPECT_EQ(date_text(-1), "");
  setenv("TZ", "UTC", 1);
  // The same second read in another zone: the zone must be taken anew for each call, not kept from
  // the first.
  EXPECT_EQ(date_text(1709597220), "2024-03-05 00:07");
  // Restored for the tests that follow in this process. An unset TZ is not the same as an empty
  // one, so it is removed again.
  if (tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  RoomShareRecord none;
  // Without a title the name loses "-share" and a number after it. A dash with no number behind
  // it, or "share" without its own dash, leaves the name whole.
  EXPECT_EQ(share_display_name("team-share-2", none), "team");
  EXPECT_EQ(share_display_name("proj-share", none), "proj");
  EXPECT_EQ(share_display_name("proj-share-", none), "proj-share-");
  EXPECT_EQ(share_display_name("projshare", none), "projshare");
  // A title wins over the share name and is returned as it is, spaces included.
  EXPECT_EQ(share_display_name("x-share", RoomShareRecord{" Alpha ", "", "", "", {}}), " Alpha ");
}

TEST(FolderPage, RowsCountsAndCrumbsOfAPlainFolder) {
  TempDir d("browse");
  fs::create_directories(d.path / "a b" / "zeta");
  fs::create_directories(d.path / "a b" / "Alpha");
  // The oddly cased name shows that the hidden folder is matched without regard to case;
  // ".torvane2" and "torvane" below show that the whole name must match.
  fs::create_directories(d.path / "a b" / ".ToRvAnE");
  for (const char* n : {"b", "A", "a", ".torvane2", "torvane"}) std::ofstream(d.path / "a b" / n) << "12345";
  // A link to a folder is listed as a file: its address has no closing slash, and it counts among
  // the files.
  fs::create_symlink(d.path / "a b" / "zeta", d.path / "a b" / "link");
  FakeAccessTables t;
  // The first argument is the encoded address and the second the real folder on disk; titles and
  // breadcrumbs come from the address, rows from the disk.
  std::string page = body_text(browse_page("/docs/a%20b/", (d.path / "a b").string(), false, t));
  EXPECT_NE(page.find("<title>a b</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"crumb\"><a href=\"/\">VezIvodu</a> / <a href=\"/docs/\">docs</a> / "
                      "<a href=\"/docs/a%20b/\">a b</a></div>"),
            std::string::npos);
  std::vector<std::string> hrefs;
  // Starts at the list so that the breadcrumb links above it are not collected.
  for (size_t p = page.find("href=\"", page.find("<ul>")); p != std::string::npos; p = page.find("href=\"", p + 1)) {
    size_t a = p + 6;
    hrefs.push_back(page.substr(a, page.find('"', a) - a));
  }
  // The parent comes first, then folders, then files, each group in order of name.
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/docs/", "/docs/a%20b/Alpha/", "/docs/a%20b/zeta/",
                                             "/docs/a%20b/.torvane2", "/docs/a%20b/A", "/docs/a%20b/a", "/docs/a%20b/b",
                                             "/docs/a%20b/link", "/docs/a%20b/torvane"}))
      << page;
  EXPECT_NE(page.find("<li class=\"up\"><a class=\"row\" href=\"/docs/\"><span class=\"ic\">&#8593;</span>"
                      "<span class=\"nm\">상위 폴더</span><span class=\"meta\"></span></a></li>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"meta\">5 B · "), std::string::npos);
  // Two folders, and six files: the five written above and the link. The hidden folder is not
  // counted.
  EXPECT_NE(page.find("<footer><span>폴더 2개 · 파일 6개</span>"), std::string::npos);
  EXPECT_EQ(page.find(".ToRvAnE"), std::string::npos);
  // The share's top folder: the parent is the share list.
  std::string top = body_text(browse_page("/docs/", d.path.string(), false, t));
  EXPECT_NE(top.find("<li class=\"up\"><a class=\"row\" href=\"/\">"), std::string::npos);
  EXPECT_NE(top.find("<div class=\"crumb\"><a href=\"/\">VezIvodu</a> / <a href=\"/docs/\">docs</a></div>"),
            std::string::npos);
  // HEAD: the same length, no body; a folder that is gone: 404.
  HttpResponse head = browse_page("/docs/", d.path.string(), true, t);
  // HEAD has to announce the size that a GET of the same folder has.
  EXPECT_EQ(std::string(head.headers["Content-Length"]), std::to_string(top.size()));
  EXPECT_FALSE(head.body);
  EXPECT_EQ(browse_page("/docs/x/", (d.path / "nothing").string(), false, t).status, 404u);
}

TEST(FolderPage, RoomSharesTitlesSubProjectsAndAncestors) {
  TempDir d("room");
  for (const char* n : {"f1", "f2", "f3"}) fs::create_directories(d.path / n);
  FakeAccessTables t;
  // A record holds title, host, device and parent share. Here proj-share lies under top-share and
  // has two sub-projects of its own, which point to it by name.
  t.rooms["top-share"] = {"", "Kim", "desk", "", {}};
  t.rooms["proj-share"] = {"Alpha", "Kim", "desk", "top-share", {}};
  t.rooms["zz-share"] = {"", "", "", "proj-share", {}};
  t.rooms["beta-share-3"] = {"", "", "", "proj-share", {}};
  std::string page = body_text(browse_page("/proj-share/", d.path.string(), false, t));
  EXPECT_NE(page.find("<title>Alpha</title>"), std::string::npos);
  // A room's top folder has no parent row, where a plain share links back to the share list.
  EXPECT_EQ(page.find("class=\"up\""), std::string::npos);
  // The parent has no title, so its breadcrumb uses the shortened share name, "top".
  EXPECT_NE(page.find("<div class=\"crumb\"><a href=\"/top-share/\">top</a> / <a href=\"/proj-share/\">Alpha</a></div>"),
            std::string::npos);
  EXPECT_NE(page.find("torvane <i>프로젝트</i>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"host\">호스트 Kim · desk</div>"), std::string::npos);
  // Sub-projects come before the folders on disk, and beta comes before zz although it was added
  // later.
  size_t beta = page.find("href=\"/beta-share-3/\""), zz = page.find("href=\"/zz-share/\""),
         f1 = page.find("href=\"/proj-share/f1/\"");
  EXPECT_TRUE(beta < zz && zz < f1) << page;
  EXPECT_NE(page.find("<span class=\"nm\">beta</span><span class=\"meta\">하위 프로젝트</span>"), std::string::npos);
  // The footer reads "2 sub-projects, 3 folders, 0 files"; sub-projects come from the records and
  // are counted apart from the folders.
  EXPECT_NE(page.find("<footer><span>하위 프로젝트 2개 · 폴더 3개 · 파일 0개</span>"), std::string::npos);
  EXPECT_EQ(page.find("href=\"/\""), std::string::npos);  // no link to the share list
  // A sub-folder: parent row and the breadcrumb extended.
  std::string sub = body_text(browse_page("/proj-share/f1/", (d.path / "f1").string(), false, t));
  EXPECT_NE(sub.find("<title>f1</title>"), std::string::npos);
  // Below the top the parent row returns, and it leads to the project's own folder.
  EXPECT_NE(sub.find("href=\"/proj-share/\"><span class=\"ic\">&#8593;"), std::string::npos);
  EXPECT_NE(sub.find("<a href=\"/top-share/\">top</a> / <a href=\"/proj-share/\">Alpha</a> / "
                     "<a href=\"/proj-share/f1/\">f1</a></div>"),
            std::string::npos);
  // A parent chain that loops shows the 8 nearest ancestors; a missing parent shows none.
  t.rooms = {{"a", {"A", "", "", "b", {}}}, {"b", {"B", "", "", "a", {}}}, {"c", {"C", "", "", "nosuch", {}}}};
  // From a the chain runs b, a, b, a and so on, and the limit of 8 makes it end with four of each.
  // The page's own entry is last and has no slash after it, so it is not counted among the four
  // for A.
  std::string loop = body_text(browse_page("/a/", d.path.string(), false, t));
  EXPECT_EQ(count_of(loop, "<a href=\"/b/\">B</a> / "), 4u);
  EXPECT_EQ(count_of(loop, "<a href=\"/a/\">A</a> / "), 4u);
  // The parent "nosuch" has no record, so the breadcrumb starts at the share itself.
  std::string orphan = body_text(browse_page("/c/", d.path.string(), false, t));
  EXPECT_NE(orphan.find("<div class=\"crumb\"><a href=\"/c/\">C</a></div>"), std::string::npos);
}
