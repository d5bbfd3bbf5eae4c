// The firewall table on real nftables in namespace "host" (adapter "Torvane" held by the
// test, a veth to namespace "router").
#include "service/src/firewall.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "service/src/log.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 51888;


// The table without handles and version data, for comparing two runs.
nlohmann::json table_of(const Netns& ns) {
  std::string out;
  run_program({"ip", "netns", "exec", ns.name(), "nft", "-j", "list", "table", "inet", "torvane"}, &out);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("nftables")) return nullptr;
  nlohmann::json items = nlohmann::json::array();
  for (auto item : j["nftables"]) {
    if (item.contains("metainfo")) continue;
    for (auto& [k, v] : item.items())
      if (v.is_object()) v.erase("handle");
    items.push_back(item);
  }
  return items;
}

std::vector<std::string> rule_comments(const nlohmann::json& table) {
  std::vector<std::string> out;
  if (!table.is_array()) return out;
  for (const auto& item : table)
    if (item.contains("rule")) out.push_back(item["rule"].value("comment", ""));
  return out;
}

uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 TCP SYN.
std::vector<uint8_t> tcp_syn(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint16_t c = csum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  uint8_t* t = &p[20];
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  t[7] = 1;      // sequence number
  t[12] = 0x50;  // header length 20
  t[13] = 0x02;  // SYN
  t[14] = 0xFF;  // window
  uint8_t pseudo[12];
  std::memcpy(pseudo, &p[12], 8);
  pseudo[8] = 0;
  pseudo[9] = 6;
  pseudo[10] = 0;
  pseudo[11] = 20;
  uint32_t sum = 0;
  for (int i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  c = csum(t, 20, sum);
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return p;
}

// Whether a SYN-ACK from `sport` comes out of the TUN within `limit`.
bool syn_ack_from_tun(int fd, uint16_t sport, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < end) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 40 || (buf[0] >> 4) != 4 || buf[9] != 6) continue;
    size_t ihl = (buf[0] & 0x0F) * 4u;
    const uint8_t* t = buf + ihl;
    if ((t[0] << 8 | t[1]) == sport && (t[13] & 0x12) == 0x12) return true;
  }
  return false;
}

sockaddr_in sin_of(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class FirewallNs : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text();
    host_ = std::make_unique<Netns>("tvnhost");
    router_ = std::make_unique<Netns>("tvnrouter");
    join_host_router(*host_, *router_, "198.19.62");
    const std::string h = host_->name();
  }
  void add_tun() {
    tun_ = std::make_unique<TestTun>(*host_, "Torvane");
    must(run_program({"ip", "-n", host_->name(), "addr", "add", "100.64.0.1/10", "dev", "Torvane"}), "addr");
    must(run_program({"ip", "-n", host_->name(), "link", "set", "Torvane", "up"}), "up");
  }
  void install(const std::string& marker) {
    auto env = service::default_firewall_env();
    env.wg_port = [] { return kPort; };
    run_in_netns(*host_, [&] { service::install_firewall_rules(marker, env); });
  }
  void TearDown() override {
    tun_.reset();
    router_.reset();
    host_.reset();
  }
  std::unique_ptr<Netns> host_, router_;
  std::unique_ptr<TestTun> tun_;
};

TEST_F(FirewallNs, ReplacedWholeAndIdempotent) {
  add_tun();
  // The earlier product's table goes.
  must(host_->exec({"nft", "add", "table", "inet", "vesk"}), "vesk");
  install("console-start");
  auto first = table_of(*host_);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(rule_comments(first),
            (std::vector<std::string>{"", "Torvane WireGuard (UDP)", "Torvane overlay inbound (IPv4)",
                                      "Torvane overlay inbound (IPv6)", "Torvane overlay (all inbound)"}));
  EXPECT_NE(host_->exec({"nft", "list", "table", "inet", "vesk"}), 0);
  install("adapter-up");
  EXPECT_EQ(table_of(*host_), first);

  std::string log = log_text();
  for (const char* line :
       {"firewall(console-start): rule applied: Torvane WireGuard (UDP)",
        "firewall(console-start): rule applied: Torvane overlay inbound (IPv4)",
        "firewall(console-start): rule applied: Torvane overlay inbound (IPv6)",
        "firewall(console-start): Torvane overlay (all inbound) REBOUND was='' now='torvane' want='",
        "firewall(adapter-up): Torvane overlay (all inbound) OK bound='torvane' ifindex="})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(FirewallNs, MissingAdapterDefersItsRule) {
  install("service-start");
  auto t = table_of(*host_);
  EXPECT_EQ(rule_comments(t), (std::vector<std::string>{"", "Torvane WireGuard (UDP)", "Torvane overlay inbound (IPv4)",
                                                        "Torvane overlay inbound (IPv6)"}));
  EXPECT_NE(log_text().find("firewall(service-start): Torvane adapter not present yet — interface rule deferred to "
                            "adapter-up"),
            std::string::npos);
}

// With a drop policy, what the rules name gets in and nothing else does.
TEST_F(FirewallNs, UnderDropPolicyOverlayAndWireGuardGetIn) {
  add_tun();
  install("install");
  must(host_->exec({"nft", "chain", "inet", "torvane", "input", "{ policy drop ; }"}), "policy drop");

  Fd listener{host_->socket_in(AF_INET, SOCK_STREAM, 0)};
  int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto any = sin_of("0.0.0.0", 9800);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.fd, 8), 0);

  // Overlay TCP through the adapter: the SYN is answered.
  auto syn = tcp_syn("100.64.0.2", "100.64.0.1", 40000, 9800);
  ASSERT_EQ(::write(tun_->fd(), syn.data(), syn.size()), static_cast<ssize_t>(syn.size()));
  EXPECT_TRUE(syn_ack_from_tun(tun_->fd(), 9800, 2s));

  // TCP from the underlay is dropped.
  Fd c{router_->socket_in(AF_INET, SOCK_STREAM, 0)};
  ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  auto dst = sin_of("198.19.62.2", 9800);
  ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  pollfd pc{c.fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&pc, 1, 700), 0) << "connection from the underlay was not dropped";

  // UDP to the WireGuard port gets in; to another port it does not.
  Fd wg{host_->socket_in(AF_INET, SOCK_DGRAM, 0)}, other{host_->socket_in(AF_INET, SOCK_DGRAM, 0)};
  auto wga = sin_of("0.0.0.0", kPort), oa = sin_of("0.0.0.0", kPort + 1);
  ASSERT_EQ(::bind(wg.fd, reinterpret_cast<sockaddr*>(&wga), sizeof wga), 0);
  ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&oa), sizeof oa), 0);
  Fd u{router_->socket_in(AF_INET, SOCK_DGRAM, 0)};
  auto to_wg = sin_of("198.19.62.2", kPort), to_other = sin_of("198.19.62.2", kPort + 1);
  ::sendto(u.fd, "wg", 2, 0, reinterpret_cast<sockaddr*>(&to_wg), sizeof to_wg);
  ::sendto(u.fd, "no", 2, 0, reinterpret_cast<sockaddr*>(&to_other), sizeof to_other);
  pollfd pw{wg.fd, POLLIN, 0}, po{other.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pw, 1, 2000), 1);
  EXPECT_EQ(::poll(&po, 1, 300), 0);
}

}  // namespace
