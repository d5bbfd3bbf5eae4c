// The share server under clients that stall once their head is in: a PUT body that stops
// coming and a GET answer that is never read hold a connection only for their time-outs, so
// the owner's requests get through again; a body that keeps coming, however slowly, is kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "talk/src/webdav/share_server.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using namespace tvd_test;
using namespace std::chrono_literals;

namespace {

// A loopback connection that takes in little at a time (a small receive buffer).
int connect_small(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Reads until the server closes (or `bound` passes); what arrived.
std::string read_to_end(int fd, std::chrono::milliseconds bound) {
  std::string got;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class WebdavHostile : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds body_timeout, std::chrono::milliseconds send_timeout, size_t cap) {
    served_->list = {{"docs", docs_.str(), true}};
    std::ofstream(docs_.path / "a.txt") << "hello";
    ShareServerOptions o;
    o.limits.body_timeout = body_timeout;
    o.limits.send_timeout = send_timeout;
    o.limits.max_connections = cap;
    server_ = ShareServer::start(served_, "127.0.0.1:0", o);
    port_ = server_->wait_bound(5s).value_or(0);
    ASSERT_NE(port_, 0);
  }
  // One request of the owner (loopback) on a connection of its own; the whole answer.
  std::string owner(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& headers = "") {
    Client c(port_);
    c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read("", 5000);
  }
  static std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  LogCapture log_;
  TempDir docs_{"hostile"};
  std::shared_ptr<ServedShares> served_ = std::make_shared<ServedShares>();
  std::unique_ptr<ShareServer> server_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(WebdavHostile, StalledBodiesAndUnreadAnswersGiveTheirConnectionsBack) {
  start(300ms, 300ms, 4);
  std::ofstream(docs_.path / "big.bin").close();
  fs::resize_file(docs_.path / "big.bin", 40 << 20);  // more than both sockets' buffers hold
  // Every connection the server takes: two uploads announcing a megabyte and sending 9 bytes,
  // two downloads whose answers nobody reads.
  std::vector<int> puts, gets;
  for (int i = 0; i < 2; ++i) {
    puts.push_back(connect_small(port_));
    send_text(puts.back(), "PUT /docs/up" + std::to_string(i) +
                               ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n123456789");
    gets.push_back(connect_small(port_));
    send_text(gets.back(), "GET /docs/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // The owner is turned away while they hold every connection, and served once their time is up.
  std::string answer;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (status_of(answer) != "HTTP/1.1 200 OK" && std::chrono::steady_clock::now() < until)
    answer = owner("GET", "/docs/a.txt");
  EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(status_of(owner("PUT", "/docs/b.txt", "owner's")), "HTTP/1.1 201 Created");
  EXPECT_EQ(status_of(owner("PROPFIND", "/docs/", "", "Depth: 1\r\n")), "HTTP/1.1 207 Multi-Status");
  for (int fd : puts) {
    EXPECT_EQ(read_to_end(fd, 10s), "");  // closed without an answer
    close(fd);
  }
  for (int fd : gets) {
    std::string got = read_to_end(fd, 10s);  // what the sockets held, then the end
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_LT(got.size(), size_t(40) << 20);
    close(fd);
  }
  EXPECT_FALSE(fs::exists(docs_.path / "up0.bin"));
  EXPECT_FALSE(fs::exists(docs_.path / "up1.bin"));
  EXPECT_EQ(slurp(docs_.path / "b.txt"), "owner's");
}

TEST_F(WebdavHostile, ABodyThatKeepsComingIsKeptHoweverSlow) {
  start(2s, 2s, 4);
  int fd = connect_small(port_);
  const std::string body(25, 'x');
  send_text(fd, "PUT /docs/slow.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 25\r\n\r\n");
  for (char ch : body) {  // 2.5 s in all, a byte every 100 ms
    std::this_thread::sleep_for(100ms);
    send_text(fd, std::string(1, ch));
  }
  std::string got = read_to_end(fd, 10s);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 201 Created", 0), 0u) << got;
  EXPECT_EQ(slurp(docs_.path / "slow.txt"), body);
}

// Requests whose framing could be read two ways (smuggling), or whose numbers and codings are
// out of range: each gets a refusal, no file comes of it (nor of what hides behind it on the
// same connection), and the server goes on serving.
TEST_F(WebdavHostile, AmbiguousOrBrokenFramingWritesNothing) {
  start(2s, 2s, 8);
  const std::string put = "PUT /docs/x.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string behind = "PUT /docs/smuggled.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nEVIL";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"length and chunked", put + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + behind},
      {"chunked and length", put + "Transfer-Encoding: chunked\r\nContent-Length: 90\r\n\r\n0\r\n\r\n" + behind},
      {"two lengths", put + "Content-Length: 0\r\nContent-Length: 81\r\n\r\n" + behind},
      {"length list", put + "Content-Length: 0, 81\r\n\r\n" + behind},
      {"negative length", put + "Content-Length: -1\r\n\r\n" + behind},
      {"length past 64 bits", put + "Content-Length: 184467440737095516160\r\n\r\n" + behind},
      {"length in hex", put + "Content-Length: 0x51\r\n\r\n" + behind},
      {"gzip coding", put + "Transfer-Encoding: gzip\r\n\r\n" + behind},
      {"gzip then chunked", put + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + behind},
      {"chunked then gzip", put + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + behind},
      {"chunked twice", put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + behind},
      {"chunk size past 64 bits", put + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n0\r\n\r\n"},
      {"negative chunk size", put + "Transfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n" + behind},
      {"blank before colon", put + "Content-Length : 0\r\n\r\n" + behind},
      {"folded length", put + "Content-Length: 0\r\n 81\r\n\r\n" + behind},
      {"NUL in a value", put + "X-A: a" + std::string(1, '\0') + "b\r\nContent-Length: 0\r\n\r\n" + behind},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + behind},
      {"version 0.9", "PUT /docs/x.txt\r\n\r\n" + behind},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    const std::string got = cl.read("", 5000);
    const std::string status = status_of(got);
    // What is allowed: a 4xx or 5xx on the first request, or nothing but a close.
    if (!got.empty()) {
      EXPECT_TRUE(status.rfind("HTTP/1.1 4", 0) == 0 || status.rfind("HTTP/1.1 5", 0) == 0) << c.name << ": " << got;
    }
    EXPECT_EQ(got.find("HTTP/1.1 2"), std::string::npos) << c.name << ": " << got;
    EXPECT_FALSE(fs::exists(docs_.path / "smuggled.txt")) << c.name;
    EXPECT_FALSE(fs::exists(docs_.path / "x.txt")) << c.name;
    fs::remove(docs_.path / "smuggled.txt");
    fs::remove(docs_.path / "x.txt");
  }
  EXPECT_EQ(status_of(owner("GET", "/docs/a.txt")), "HTTP/1.1 200 OK");
}

// A web page whose name its DNS turns into this device's address (DNS rebinding) makes the
// browser call in from here with that name as Host: only callers naming an address (or
// localhost) are served.
TEST_F(WebdavHostile, OnlyHostsThatNameAnAddressAreServed) {
  start(2s, 2s, 8);
  struct Case {
    std::string host;  // "-": no Host line (HTTP/1.0)
    bool served;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:9800", true},
      {"localhost:9800", true},
      {"LocalHost", true},
      {"[::1]:9800", true},
      {"[fd2f:9c0a:71e4::1:2]", true},
      {"100.64.0.1:9800", true},
      {"-", true},
      {"attacker.example", false},
      {"attacker.example:9800", false},
      {"127.0.0.1.nip.io:9800", false},
      {"localhost.attacker.example", false},
      {"t", false},
      {"[::1]x", false},
      {"[localhost]:9800", false},
      {"127.0.0.1:98x0", false},
      {"127.1", false},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    const bool old = c.host == "-";
    cl.send(std::string("GET /docs/a.txt HTTP/1.") + (old ? "0" : "1") + "\r\n" +
            (old ? "" : "Host: " + c.host + "\r\n") + "Connection: close\r\n\r\n");
    const std::string got = cl.read("", 5000);
    EXPECT_EQ(status_of(got), c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") << c.host;
    EXPECT_EQ(got.find("hello") != std::string::npos, c.served) << c.host;
  }
  // The same for what changes the share.
  Client cl(port_);
  cl.send("DELETE /docs/a.txt HTTP/1.1\r\nHost: attacker.example:9800\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(cl.read("", 5000)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(slurp(docs_.path / "a.txt"), "hello");
}
