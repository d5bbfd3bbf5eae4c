// The share pages in a real browser (headless Chromium): the root list, a plain folder with
// local times under Asia/Seoul, and a room share's top page. The DOM is checked, screenshots are
// kept under $TORVANE_SHOTS when it is set, and the page links lead to the right pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "talk/src/webdav/share_server.h"
#include "talk/tests/support/fake_access_tables.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using namespace tvd_test;

namespace {

void set_mtime(const fs::path& p, int64_t secs) {
  timespec t[2] = {{secs, 0}, {secs, 0}};
  utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

struct Shot {
  std::string url, png, dom, out;
  int rc = -1;
};

// One headless Chromium run with a profile of its own: the DOM after load, and a screenshot.
void browse(Shot& s, const fs::path& profile) {
  s.rc = run_command({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + profile.string(), "--window-size=900,640", "--screenshot=" + s.png,
                      "--dump-dom", s.url},
                     &s.out, 90);
  size_t html = s.out.find("<html");
  s.dom = html == std::string::npos ? "" : s.out.substr(html, s.out.rfind("</html>") + 7 - html);
}

// The href values inside the element whose opening tag starts with `open` ("<ul>", ...).
std::vector<std::string> hrefs_in(const std::string& dom, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  size_t a = dom.find(open), b = dom.find(close, a);
  if (a == std::string::npos || b == std::string::npos) return out;
  std::string part = dom.substr(a, b - a);
  std::regex href("href=\"([^\"]*)\"");
  for (std::sregex_iterator it(part.begin(), part.end(), href), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::string title_of(const std::string& page) {
  size_t a = page.find("<title>"), b = page.find("</title>");
  return a == std::string::npos || b == std::string::npos ? "" : page.substr(a + 7, b - a - 7);
}

}  // namespace

TEST(SharePagesInABrowser, RootFolderAndRoomShare) {
  const char* tz = getenv("TZ");
  const std::string saved_tz = tz ? tz : "";
  setenv("TZ", "Asia/Seoul", 1);
  TempDir root("browser"), work("browser_work");
  const fs::path docs = root.path / "docs", report = docs / "보고서 2024", proj = root.path / "proj";
  fs::create_directories(report);
  fs::create_directories(docs / ".torvane");
  fs::create_directories(proj / "design");
  std::ofstream(docs / "readme.txt") << std::string(1536, 'r');
  std::ofstream(docs / "Notes.md") << "# notes";
  std::ofstream(proj / "plan.txt") << "plan";
  // 2024-03-05 00:07 UTC is 09:07 in Seoul.
  for (const fs::path& p : {docs / "readme.txt", docs / "Notes.md", report}) set_mtime(p, 1709597220);
  auto served = std::make_shared<ServedShares>();
  served->list = {{"docs", docs.string(), true},
                  {"photos & more", (root.path / "docs").string(), true},
                  {"proj-share", proj.string(), false},
                  {"top-share", root.path.string(), false},
                  {"sub-share-2", proj.string(), false}};
  auto tables = std::make_shared<FakeAccessTables>();
  tables->rooms["top-share"] = {"", "Kim", "desk", "", {}};
  tables->rooms["proj-share"] = {"Alpha", "Kim", "studio-pc", "top-share", {}};
  tables->rooms["sub-share-2"] = {"", "", "", "proj-share", {}};
  ShareServerOptions o;
  o.access = tables;
  auto server = ShareServer::start(served, "127.0.0.1:0", o);
  const uint16_t port = server->wait_bound(std::chrono::seconds(5)).value_or(0);
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const char* shots_env = getenv("TORVANE_SHOTS");
  const fs::path shots = shots_env && *shots_env ? fs::path(shots_env) : work.path;
  fs::create_directories(shots);
  Shot pages[3] = {{base + "/", (shots / "share_root.png").string(), {}, {}},
                   {base + "/docs/", (shots / "share_folder_seoul.png").string(), {}, {}},
                   {base + "/proj-share/", (shots / "share_room_top.png").string(), {}, {}}};
  {
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i)
      runs.emplace_back([&, i] { browse(pages[i], work.path / ("profile" + std::to_string(i))); });
    for (auto& t : runs) t.join();
  }
  for (const Shot& s : pages) {
    EXPECT_EQ(s.rc, 0) << s.url << "\n" << s.out.substr(0, 2000);
    struct stat st;
    EXPECT_TRUE(stat(s.png.c_str(), &st) == 0 && st.st_size > 5000) << s.png;
  }

  // The root: both user shares, with their links, and the footer count.
  const std::string& rootdom = pages[0].dom;
  EXPECT_EQ(title_of(rootdom), "VezIvodu");
  EXPECT_EQ(hrefs_in(rootdom, "<ul>", "</ul>"), (std::vector<std::string>{"/docs/", "/photos%20%26%20more/"}));
  EXPECT_NE(rootdom.find("<span class=\"nm\">photos &amp; more</span>"), std::string::npos);
  EXPECT_NE(rootdom.find("공유 폴더 2개"), std::string::npos);
  EXPECT_EQ(rootdom.find("proj-share"), std::string::npos);

  // The folder: Seoul times, sorted rows, no reserved entry, the crumb back to the root.
  const std::string& folder = pages[1].dom;
  EXPECT_EQ(title_of(folder), "docs");
  EXPECT_EQ(hrefs_in(folder, "<ul>", "</ul>"),
            (std::vector<std::string>{"/", "/docs/%EB%B3%B4%EA%B3%A0%EC%84%9C%202024/", "/docs/Notes.md",
                                      "/docs/readme.txt"}));
  EXPECT_NE(folder.find("<span class=\"nm\">보고서 2024</span><span class=\"meta\">2024-03-05 09:07</span>"),
            std::string::npos)
      << folder;
  EXPECT_NE(folder.find("<span class=\"meta\">1.5 KB · 2024-03-05 09:07</span>"), std::string::npos);
  EXPECT_EQ(folder.find(".torvane"), std::string::npos);
  EXPECT_NE(folder.find("폴더 1개 · 파일 2개"), std::string::npos);
  EXPECT_EQ(hrefs_in(folder, "<div class=\"crumb\">", "</div>"), (std::vector<std::string>{"/", "/docs/"}));

  // The room share's top page: its room name, host line, parent room, sub-project.
  const std::string& room = pages[2].dom;
  EXPECT_EQ(title_of(room), "Alpha");
  EXPECT_NE(room.find("<div class=\"host\">호스트 Kim · studio-pc</div>"), std::string::npos);
  EXPECT_NE(room.find("torvane <i>프로젝트</i>"), std::string::npos);
  EXPECT_EQ(hrefs_in(room, "<div class=\"crumb\">", "</div>"),
            (std::vector<std::string>{"/top-share/", "/proj-share/"}));
  EXPECT_EQ(hrefs_in(room, "<ul>", "</ul>"),
            (std::vector<std::string>{"/sub-share-2/", "/proj-share/design/", "/proj-share/plan.txt"}));

  // Following the links lands on the right pages.
  auto fetch = [&](const std::string& path) {
    Client c(port);
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.read();
  };
  struct Link {
    std::string href, title;
  } links[] = {
      {"/docs/", "docs"},
      {"/photos%20%26%20more/", "photos &amp; more"},
      {"/docs/%EB%B3%B4%EA%B3%A0%EC%84%9C%202024/", "보고서 2024"},
      {"/", "VezIvodu"},
      {"/top-share/", "top"},
      {"/sub-share-2/", "sub"},
      {"/proj-share/design/", "design"},
  };
  for (const auto& l : links) EXPECT_EQ(title_of(fetch(l.href)), l.title) << l.href;
  EXPECT_EQ(fetch("/docs/readme.txt").substr(0, 15), "HTTP/1.1 200 OK");
  if (tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
}

// A page that a room member left in the room share, opened by the owner in a browser: it runs
// in no origin of the share server, so it can neither read another share with the owner's
// rights nor write what it read back where the member can fetch it.
TEST(SharePagesInABrowser, AFilePageGetsNoRightsOfTheServer) {
  TempDir root("browser_xss"), work("browser_xss_work");
  const fs::path docs = root.path / "docs", room = root.path / "room";
  fs::create_directories(docs);
  fs::create_directories(room);
  std::ofstream(docs / "secret.txt") << "TOP-SECRET";
  // Synchronous requests, so whatever the page does is done when the browser dumps it; the
  // title it sets shows that it ran (the mark is not in its source text).
  const std::string script =
      "var r=new XMLHttpRequest();r.open('GET','/docs/secret.txt',false);r.send();"
      "var w=new XMLHttpRequest();w.open('PUT','/room/stolen.txt',false);w.send(r.responseText);"
      "document.title='RA'+'N-'+w.status;";
  const std::pair<std::string, std::string> pages[] = {
      {"evil.html", "<html><head><title>page</title></head><body><script>" + script + "</script></body></html>"},
      {"evil.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>" + script + "</script></svg>"},
  };
  for (const auto& [name, text] : pages) std::ofstream(room / name) << text;
  auto served = std::make_shared<ServedShares>();
  served->list = {{"docs", docs.string(), true}, {"room", room.string(), false}};
  auto tables = std::make_shared<FakeAccessTables>();
  tables->rooms["room"] = {"Alpha", "Kim", "desk", "", {7}};
  ShareServerOptions o;
  o.access = tables;
  auto server = ShareServer::start(served, "127.0.0.1:0", o);
  const uint16_t port = server->wait_bound(std::chrono::seconds(5)).value_or(0);
  ASSERT_NE(port, 0);
  for (const auto& [name, text] : pages) {
    Shot s{"http://127.0.0.1:" + std::to_string(port) + "/room/" + name, (work.path / (name + ".png")).string(), {}, {}};
    browse(s, work.path / ("profile-" + name));
    EXPECT_EQ(s.rc, 0) << name << "\n" << s.out.substr(0, 2000);
    EXPECT_EQ(s.out.find("RAN-"), std::string::npos) << name << "\n" << s.out.substr(0, 2000);
    EXPECT_FALSE(fs::exists(room / "stolen.txt")) << name;
    fs::remove(room / "stolen.txt");
  }
}
