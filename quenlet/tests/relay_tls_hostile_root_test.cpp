// The relay TLS server under hostile clients, in a namespace of its own where each client dials
// from its own address: silent connections, upgraded connections that never name a key or
// trickle bytes that make no frame, and floods from many addresses. Honest clients (a Hello
// with an allowlisted key) are served while the attack runs, and the server's threads and
// descriptors are back where they started once it has ended. Limits are scaled down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "common/testing/netns.h"
#include "quenlet/tests/support/relay_tls_keys.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"
#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet {
namespace {

using relay_testing::cert;
using relay_testing::eventually;
using relay_testing::key;

using namespace std::chrono_literals;
using testing::can_make_namespaces;
using testing::in_netns;

constexpr const char* kServerIp = "198.18.77.1";

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}
size_t threads_now() { return entries("/proc/self/task"); }
size_t fds_now() { return entries("/proc/self/fd"); }

// The source address of client number `n` (1 is the server's own).
std::string client_ip(int n) { return "198.18.77." + std::to_string(n); }

class RelayTlsHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root";
    ns_.emplace("tvrh");
    for (int n = 1; n <= 60; ++n) ASSERT_EQ(ns_->exec({"ip", "addr", "add", client_ip(n) + "/32", "dev", "lo"}), 0);
    RelayAllowlist l;
    l.own = {key(1), key(2), key(3), key(4), key(5), key(6)};
    hub_->lock()->replace_allowlist(l);
    threads_before_ = threads_now();
    fds_before_ = fds_now();
  }
  void TearDown() override {
    server_.reset();
    ns_.reset();
  }

  void start(RelayTlsServerLimits limits) {
    in_netns(ns_->name(), [&] {
      auto s = relay_tls_server_start(
          *SocketAddr::parse(std::string(kServerIp) + ":0"), cert().cert_der, cert().key_der, hub_, nullptr,
          [this](std::string_view l) {
            std::lock_guard lk(log_mu_);
            lines_.emplace_back(l);
          },
          limits);
      server_ = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(s));
    });
  }
  // A TCP connection to the server from `src` (-1 when refused at connect).
  int dial(const std::string& src) {
    int fd = ns_->socket_in(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = server_->local_addr().to_sockaddr(ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
    (void)set_socket_timeouts(fd, 5s, 5s);
    return fd;
  }
  // TLS, the upgrade and its 101 from `src`; null when any step failed.
  std::unique_ptr<TlsStream> upgrade(const std::string& src) {
    int fd = dial(src);
    if (fd < 0) return nullptr;
    auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert().cert_fp));
    auto made = TlsStream::create(cfg, fd, TlsStream::Role::Client, "localhost");
    if (!std::holds_alternative<std::unique_ptr<TlsStream>>(made)) return nullptr;
    auto s = std::move(std::get<std::unique_ptr<TlsStream>>(made));
    if (s->write_all(std::string_view("GET /qo-relay HTTP/1.1\r\nHost: x\r\nUpgrade: qo-relay\r\n\r\n")))
      return nullptr;
    std::string head;
    uint8_t c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = s->read(&c, 1);
      if (!std::holds_alternative<size_t>(r) || std::get<size_t>(r) == 0) return nullptr;
      head += char(c);
    }
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) return nullptr;
    return s;
  }
  // An honest client: upgraded and registered with an allowlisted key.
  std::unique_ptr<TlsStream> honest(const std::string& src, uint8_t k) {
    auto s = upgrade(src);
    if (!s || s->write_all(build_hello_frame(key(k)))) return nullptr;
    if (!eventually([&] { return registered(key(k)); }, 10s)) return nullptr;
    return s;
  }
  bool registered(const RelayKey& k) { return hub_->lock()->registrations().count(k) != 0; }
  // True once the server has closed the stream (it reads the end or an error before `within`).
  static bool closed_by_server(TlsStream& s, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    (void)s.set_timeouts(100ms, 5s);
    uint8_t buf[256];
    while (std::chrono::steady_clock::now() < until) {
      auto r = s.read(buf, sizeof buf);
      if (auto* e = std::get_if<IoError>(&r)) {
        if (is_timeout(*e)) continue;
        return true;
      }
      if (std::get<size_t>(r) == 0) return true;
    }
    return false;
  }
  // Back near the start once every connection has ended (a few for the test's own work).
  void expect_back_to_start() {
    EXPECT_TRUE(eventually([&] { return server_->active_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return threads_now() <= threads_before_ + 2; }))
        << threads_now() << " threads, " << threads_before_ << " before";
    EXPECT_TRUE(eventually([&] { return fds_now() <= fds_before_ + 4; }))
        << fds_now() << " descriptors, " << fds_before_ << " before";
  }

  std::optional<testkit::Netns> ns_;
  RelayHubRef hub_ = std::make_shared<Guarded<RelayHub>>();
  std::unique_ptr<RelayTlsServerHandle> server_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  size_t threads_before_ = 0, fds_before_ = 0;
};

// Plain TCP connections that never send a byte, from one address and re-opened as they are
// dropped: that address holds its share and no more, and honest upgrades from elsewhere are
// served the whole time.
TEST_F(RelayTlsHostile, SilentFloodFromOneAddressHoldsItsShare) {
  RelayTlsServerLimits limits;
  limits.max_connections = 16;
  limits.per_source = 4;
  limits.reserved = 4;
  start(limits);
  std::atomic<bool> stop{false};
  std::atomic<size_t> opened{0};
  std::thread flood([&] {
    std::vector<int> held;
    while (!stop) {
      int fd = dial(client_ip(2));
      if (fd >= 0) {
        held.push_back(fd);
        ++opened;
      }
      // Dropped ones are opened again.
      std::erase_if(held, [](int f) {
        char c;
        if (::recv(f, &c, 1, MSG_DONTWAIT) != 0) return false;
        ::close(f);
        return true;
      });
      if (held.size() >= 40) std::this_thread::sleep_for(5ms);
    }
    for (int f : held) ::close(f);
  });
  ASSERT_TRUE(eventually([&] { return opened >= 40; }));
  EXPECT_LE(server_->active_connections(), limits.per_source);
  for (uint8_t k = 1; k <= 6; ++k) {
    auto s = honest(client_ip(10 + k), k);
    EXPECT_TRUE(s) << "honest client " << int(k);
  }
  stop = true;
  flood.join();
  expect_back_to_start();
}

// Upgraded connections from many addresses: ones that never send a Hello, or send one byte at
// a time that never makes a frame, are closed at the Hello deadline; a registered client that
// only trickles bytes is closed at the idle limit, one that sends frames stays.
TEST_F(RelayTlsHostile, OnlyAHelloAndFramesKeepAnUpgradedConnection) {
  RelayTlsServerLimits limits;
  limits.max_connections = 32;
  limits.reserved = 4;
  limits.hello_deadline = 1s;
  limits.idle = 2s;
  start(limits);
  std::vector<std::unique_ptr<TlsStream>> idle, trickle;
  for (int n = 20; n < 30; ++n) idle.push_back(upgrade(client_ip(n)));
  for (int n = 30; n < 40; ++n) trickle.push_back(upgrade(client_ip(n)));
  auto registered_trickle = honest(client_ip(40), 1);
  auto framing = honest(client_ip(41), 2);
  ASSERT_TRUE(registered_trickle && framing);
  for (auto& s : idle) ASSERT_TRUE(s);
  for (auto& s : trickle) ASSERT_TRUE(s);
  // One byte every 200 ms (a frame header that never completes); the framing client sends a
  // Hello each time.
  const uint8_t b = kFrameSend;
  for (auto until = std::chrono::steady_clock::now() + limits.idle + 2s; std::chrono::steady_clock::now() < until;) {
    for (auto& s : trickle) (void)s->write_all(std::span(&b, 1));
    (void)registered_trickle->write_all(std::span(&b, 1));
    (void)framing->write_all(build_hello_frame(key(2)));
    std::this_thread::sleep_for(200ms);
  }
  for (auto& s : idle) EXPECT_TRUE(closed_by_server(*s, 5s));
  for (auto& s : trickle) EXPECT_TRUE(closed_by_server(*s, 5s));
  EXPECT_TRUE(closed_by_server(*registered_trickle, 5s));
  EXPECT_FALSE(closed_by_server(*framing, 300ms));
  EXPECT_TRUE(registered(key(2)));
  EXPECT_EQ(server_->active_connections(), 1u);
  idle.clear();
  trickle.clear();
  registered_trickle.reset();
  framing.reset();
  expect_back_to_start();
}

// Silent connections from many addresses fill every slot they may hold: each newcomer takes
// the place of the oldest of them, so allowlisted clients still get in and keep their slots;
// with every slot held by allowlisted clients a newcomer is closed at once.
TEST_F(RelayTlsHostile, FloodFromManyAddressesLeavesRoomForAllowlistedKeys) {
  RelayTlsServerLimits limits;
  limits.max_connections = 8;
  limits.per_source = 2;
  limits.reserved = 2;
  start(limits);
  std::vector<int> flood;
  for (int n = 20; n < 50; ++n)
    for (int i = 0; i < 2; ++i)
      if (int fd = dial(client_ip(n)); fd >= 0) flood.push_back(fd);
  EXPECT_TRUE(eventually([&] { return server_->active_connections() <= limits.max_connections - limits.reserved; }));
  std::vector<std::unique_ptr<TlsStream>> allowed;
  for (uint8_t k = 1; k <= 6; ++k) {
    auto s = honest(client_ip(10 + k), k);
    EXPECT_TRUE(s) << "honest client " << int(k);
    allowed.push_back(std::move(s));
    // The flood goes on after each.
    for (int n = 50; n < 53; ++n)
      if (int fd = dial(client_ip(n)); fd >= 0) flood.push_back(fd);
  }
  // The allowlisted ones hold; two more keep every slot.
  for (uint8_t k = 1; k <= 6; ++k) EXPECT_TRUE(registered(key(k)));
  auto& more = allowed.emplace_back(honest(client_ip(17), 1));
  auto& last = allowed.emplace_back(honest(client_ip(18), 2));
  EXPECT_TRUE(more && last);
  EXPECT_TRUE(eventually([&] { return server_->active_connections() == limits.max_connections; }));
  int late = dial(client_ip(19));
  ASSERT_GE(late, 0);
  char c;
  EXPECT_LE(::recv(late, &c, 1, 0), 0);
  ::close(late);
  for (int fd : flood) ::close(fd);
  allowed.clear();
  expect_back_to_start();
}

}  // namespace
}  // namespace torvane::quenlet
