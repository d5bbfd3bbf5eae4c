// The share commands end to end: the real service in a private network namespace, driven over
// IPC (register, list, remove), serving over WebDAV on 9800, and restoring after a restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the real service binary in its own network namespace and checks the share commands by their
// exact replies, by the stored shares.json, by HTTP and by the log. SetUp lays out a temporary
// directory with a copy of the binary and a data folder. start() returns once the service answers
// IPC, so call() and get() belong after it. The test runs the service twice over that directory:
// the first run registers, lists and removes shares, and the second has to bring back the one that
// is left.
class ShareIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, so ns_ staying null is
    // never reached.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<Netns>("tvd");
    fs::copy_file(service_binary(), dir_.path() + "/torvane_service");
    fs::create_directories(dir_.path() + "/pd");
  }
  Child start() {
    Child c = Child::start({dir_.path() + "/torvane_service", "--console"}, {{"ProgramData", dir_.path() + "/pd"}},
                           dir_.path() + "/out.txt", ns_.get());
    // Any reply counts as ready, even an error to this empty request. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 60s))
        << "the service took no IPC call within 60 s\n"
        << log();
    return c;
  }
  // A share on a server is tried first (smbclient and its limits): on a loaded machine that
  // takes seconds.
  std::string call(const std::string& req) { return ipc_call(ns_.get(), req, 17900, 60s).value_or("<no reply>"); }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  // Log lines reach the file from the writer thread a moment after they are made.
  bool logged(const std::string& text) const {
    // The whole file is read again on each try, so a text that never comes costs the full 60 s.
    return wait_until([&] { return log().find(text) != std::string::npos; }, 60s);
  }
  // GET over the namespace's loopback; the status line and the body. The share server may
  // still be starting: the connect is tried again until it is taken.
  std::pair<std::string, std::string> get(const std::string& path) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9800);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    int fd = -1;
    const bool connected = wait_until(
        [&] {
          // Each try gets a fresh socket and closes the one that failed; the last one stays open
          // for the request below.
          if (fd >= 0) close(fd);
          fd = ns_->socket_in(AF_INET, SOCK_STREAM, 0);
          return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        },
        60s);
    EXPECT_TRUE(connected) << "nothing took a connection on 9800 within 60 s";
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t body = got.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n": an answer ending in "\r\n\r\nhello" gives the body
    // "hello". Without a blank line the body is empty.
    return {got.substr(0, got.find("\r\n")), body == std::string::npos ? "" : got.substr(body + 4)};
  }
  std::string folder(const std::string& name) {
    std::string p = dir_.path() + "/" + name;
    fs::create_directories(p);
    return p;
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
};

}  // namespace

TEST_F(ShareIpc, RegisterListRemoveAndRestart) {
  const std::string docs = folder("docs"), photos = folder("photos");
  std::ofstream(docs + "/a.txt") << "hello";
  std::ofstream(photos + "/p.jpg") << "jpg";
  fs::create_directories(photos + "/2024");
  std::ofstream(photos + "/2024/q.jpg") << "jpg";
  {
    Child svc = start();
    // The path goes out with two spaces on each side and is listed without them. The "peers" and
    // "listen" values sent here must not show up in the row either.
    EXPECT_EQ(call(R"({"cmd":"share_register","path":"  )" + docs + R"(  ","peers":"x","listen":"y"})"),
              R"({"ok":true})");
    EXPECT_EQ(call(R"({"cmd":"share_register","path":")" + photos + R"(","origin":"app"})"), R"({"ok":true})");
    EXPECT_EQ(call(R"({"cmd":"share_register","path":" "})"), R"({"ok":false,"error":"shared folder path is empty"})");
    // A path with two leading slashes is tried as a server share; the failure has to come back as
    // a reply within call()'s 60 s.
    EXPECT_EQ(call(R"({"cmd":"share_register","path":"//198.18.30.77/docs"})"),
              "{\"ok\":false,\"error\":\"unreachable (win32 53)\"}");
    EXPECT_EQ(call(R"({"cmd":"share_register","path":")" + docs + R"(/none"})"),
              R"({"ok":false,"error":"not a folder: )" + docs + R"(/none"})");
    const std::string row_docs =
        R"({"path":")" + docs +
        R"(","origin":"user","peers":["account"],"listen":"9800","files":1,"connected":[],"owner":"","received":false,"name":"docs","online":true})";
    // "files" is 2 because the count goes into subfolders: p.jpg and 2024/q.jpg, with the folder
    // 2024 itself not counted.
    const std::string row_photos =
        R"({"path":")" + photos +
        R"(","origin":"app","peers":["account"],"listen":"9800","files":2,"connected":[],"owner":"","received":false,"name":"photos","online":true})";
    // Comparing the whole reply also proves the order of registration and that the refused paths
    // left no row.
    EXPECT_EQ(call(R"({"cmd":"share_list"})"), R"({"ok":true,"shares":[)" + row_docs + "," + row_photos + "]}");
    // Each local share keeps the folder it was shared as and which folder that is.
    auto identity = [](const std::string& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      return ",\n    \"folder\": \"" + p + "\",\n    \"device\": " + std::to_string(st.st_dev) +
             ",\n    \"inode\": " + std::to_string(st.st_ino);
    };
    // The stored "listen" is empty although the list shows 9800.
    EXPECT_EQ(read_text(dir_.path() + "/pd/QO/shares.json"),
              "[\n  {\n    \"path\": \"" + docs +
                  "\",\n    \"origin\": \"user\",\n    \"peers\": [\n      \"account\"\n"
                  "    ],\n    \"listen\": \"\"" +
                  identity(docs) + "\n  },\n  {\n    \"path\": \"" + photos +
                  "\",\n    \"origin\": \"app\",\n    \"peers\": [\n      \"account\"\n    ],\n    \"listen\": \"\"" +
                  identity(photos) + "\n  }\n]");
    auto [status, body] = get("/docs/a.txt");
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(body, "hello");
    // Removal takes the path as listed: a trailing slash matches nothing, and the share stays
    // until the exact path is sent.
    EXPECT_EQ(call(R"({"cmd":"share_remove","path":")" + docs + R"(/"})"),
              R"({"ok":false,"error":"no such shared folder"})");
    EXPECT_EQ(call(R"({"cmd":"share_remove","path":")" + docs + R"("})"), R"({"ok":true})");
    // The removal has to reach the running server at once, without a restart.
    EXPECT_EQ(get("/docs/a.txt").first, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(call(R"({"cmd":"share_list"})"), R"({"ok":true,"shares":[)" + row_photos + "]}");
    svc.signal(SIGTERM);
    // The first process must be gone before the second start, which uses the same namespace, ports
    // and data folder.
    ASSERT_TRUE(svc.wait(60s).has_value()) << "the service was still running 60 s after the stop";
  }
  EXPECT_TRUE(logged("webdav: serving on [::]:9800 (requested 0.0.0.0:9800)")) << log();
  EXPECT_TRUE(logged("share: serving " + docs + " over WebDAV")) << log();
  EXPECT_TRUE(logged("share: stopped sharing " + docs)) << log();
  // After a restart the remaining share is restored and served again.
  Child svc = start();
  EXPECT_TRUE(logged("share: restoring " + photos)) << log();
  EXPECT_EQ(get("/photos/p.jpg").second, "jpg");
  EXPECT_EQ(call(R"({"cmd":"share_list"})").find(R"("name":"photos")") != std::string::npos, true);
}
