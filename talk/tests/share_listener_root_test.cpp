// The share server's listener on the real port 9800, each case in a private network namespace
// of a child process: dual-stack serving, IPv4 clients seen as IPv4-mapped, the IPv4 fallback
// when the dual-stack socket cannot be had, and the failure when the port is taken on both stacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/testing/netns.h"
#include "talk/src/webdav/share_server.h"
#include "talk/tests/support/share_fixture.h"

using namespace torvane::talk;
using namespace tvd_test;
using torvane::testkit::in_private_netns;

namespace {

// Joins the captured lines, each ended by a newline, so a case can return the whole log as its
// failure text. A later find on the joined text matches inside a single line as long as the part
// searched for holds no newline.
std::string lines_text(const LogCapture& log) {
  std::string s;
  for (const auto& l : log.lines()) s += l + "\n";
  return s;
}

// GET over IPv4 loopback; the status line.
std::string get_v4(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A failed connect leaves the result empty, so callers see an empty status line and fail their
  // comparison instead of crashing.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Asking the server to close the connection is what ends the read loop below.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Polls up to 200 times with 10 ms pauses, about 2 seconds. The client can have its answer before
// the request's log line is written, so a single look could miss it.
bool wait_for(const LogCapture& log, const std::string& part) {
  for (int i = 0; i < 200; ++i) {
    if (log.contains(part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

class ListenerRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

TEST_F(ListenerRootTest, DualStackServesIpv4AsMapped) {
  // The body runs in another process, where a failed EXPECT would not reach this test's result. It
  // therefore returns its failure as text, and an empty string means success.
  std::string err = in_private_netns([]() -> std::string {
    LogCapture log;
    auto served = std::make_shared<ServedShares>();
    auto server = ShareServer::start(served, "0.0.0.0:9800");
    // The result is an optional, and an empty one also differs from 9800, so a bind that never
    // came takes this branch too.
    if (server->wait_bound(std::chrono::seconds(5)) != 9800) return "not bound:\n" + lines_text(log);
    if (!log.contains("webdav: serving on [::]:9800 (requested 0.0.0.0:9800)")) return lines_text(log);
    // No share is registered, so this path must give 404. An answer of any kind shows that the
    // [::] socket takes IPv4 connections.
    std::string status = get_v4(9800, "/nosuch/x");
    if (status != "HTTP/1.1 404 Not Found") return "status " + status;
    if (!wait_for(log, "webdav: ::ffff:127.0.0.1 -> ::ffff:127.0.0.1 GET /nosuch/x => 404")) return lines_text(log);
    return std::string();
  });
  EXPECT_EQ(err, "");
}

// The dual-stack socket cannot be had (here: another program holds 9800 on IPv6 only).
TEST_F(ListenerRootTest, Ipv4FallbackWithoutDualStack) {
  std::string err = in_private_netns([]() -> std::string {
    int other = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9800);
    a.sin6_addr = in6addr_any;
    if (bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(other, 1) != 0)
      return "could not hold the port";
    LogCapture log;
    auto server = ShareServer::start(std::make_shared<ServedShares>(), "0.0.0.0:9800");
    if (server->wait_bound(std::chrono::seconds(5)) != 9800) return "not bound:\n" + lines_text(log);
    const std::string text = lines_text(log);
    // The reason in parentheses is left open here; the next case pins its wording.
    if (text.find("webdav: dual-stack bind [::]:9800 failed (") == std::string::npos ||
        text.find("), falling back to 0.0.0.0:9800") == std::string::npos ||
        text.find("webdav: serving on 0.0.0.0:9800 (requested 0.0.0.0:9800)") == std::string::npos)
      return text;
    if (get_v4(9800, "/") != "HTTP/1.1 200 OK") return "no answer over IPv4";
    // Plain addresses without the ::ffff: prefix show that the connection came in on an IPv4
    // socket.
    if (!wait_for(log, "webdav: 127.0.0.1 -> 127.0.0.1 GET / => 200")) return lines_text(log);
    close(other);
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST_F(ListenerRootTest, PortTakenOnBothStacks) {
  std::string err = in_private_netns([]() -> std::string {
    // Another program listens on [::]:9800 for IPv6 and IPv4.
    int other = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    // Set explicitly because the default depends on a system setting. With 0 the holder also
    // claims the port for IPv4, so the fallback has to fail as well.
    setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9800);
    a.sin6_addr = in6addr_any;
    if (bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(other, 1) != 0)
      return std::string("could not hold the port");
    LogCapture log;
    auto server = ShareServer::start(std::make_shared<ServedShares>(), "0.0.0.0:9800");
    // With both binds failed there is no port to report, so the optional must be empty.
    if (server->wait_bound(std::chrono::seconds(5)).has_value()) return "bound anyway";
    const std::string text = lines_text(log);
    if (text.find("webdav: dual-stack bind [::]:9800 failed (Address already in use), falling back to "
                  "0.0.0.0:9800") == std::string::npos ||
        text.find("webdav: listen 0.0.0.0:9800 failed: Address already in use") == std::string::npos)
      return text;
    close(other);
    return std::string();
  });
  EXPECT_EQ(err, "");
}
