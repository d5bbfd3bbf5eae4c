// The firewall on real nftables in namespace "host" (adapter "Torvane" held by the test, a
// veth to namespace "router"): our table, the earlier product's table, another owner's
// drop-policy table, the host firewall tools (recording stand-ins of ufw and firewall-cmd on
// PATH: the real ones cannot run in a namespace without changing the machine's own
// configuration) and overlay addresses arriving off the adapter.
#include "common/testing/checkout.h"
#include "service/src/firewall.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "service/src/log.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 51888;


// A table without handles and version data, for comparing two runs.
nlohmann::json table_of(const Netns& ns, const std::string& name = "torvane") {
  std::string out;
  run_program({"ip", "netns", "exec", ns.name(), "nft", "-j", "list", "table", "inet", name}, &out);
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

// Whether a TCP connection from `from` (bound to `src` when given) to dst:port is set up.
bool tcp_connects(const Netns& from, const char* src, const char* dst, uint16_t port) {
  Fd c{from.socket_in(AF_INET, SOCK_STREAM, 0)};
  if (src) {
    auto s = sin_of(src, 0);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return false;
  }
  ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  auto d = sin_of(dst, port);
  ::connect(c.fd, reinterpret_cast<sockaddr*>(&d), sizeof d);
  pollfd pc{c.fd, POLLOUT, 0};
  if (::poll(&pc, 1, 700) != 1) return false;
  int err = -1;
  socklen_t len = sizeof err;
  ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// A TCP listener on 0.0.0.0:port in `ns`.
int listen_in(const Netns& ns, uint16_t port) {
  int fd = ns.socket_in(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto any = sin_of("0.0.0.0", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loads an nft script (one argument; nft reads it as one buffer) in `ns`.
void nft_load(const Netns& ns, const std::string& script) {
  std::string out;
  if (run_program({"ip", "netns", "exec", ns.name(), "nft", script}, &out) != 0)
    throw std::runtime_error("nft: " + out + " in: " + script);
}

const std::vector<std::string> kOurComments = {"", "Torvane WireGuard (UDP)", "Torvane overlay inbound (IPv4)",
                                               "Torvane overlay inbound (IPv6)", "Torvane overlay (all inbound)",
                                               // overlay guard: adapter and loopback, the exit
                                               // NAT's devices, then the four drops
                                               "", "", "", "", "", ""};

class FirewallNs : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text();
    host_ = std::make_unique<Netns>("tvnhost");
    router_ = std::make_unique<Netns>("tvnrouter");
    join_host_router(*host_, *router_, "198.19.62");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  }
  void add_tun() {
    tun_ = std::make_unique<TestTun>(*host_, "Torvane");
    must(run_program({"ip", "-n", host_->name(), "addr", "add", "100.64.0.1/10", "dev", "Torvane"}), "addr");
    must(run_program({"ip", "-n", host_->name(), "link", "set", "Torvane", "up"}), "up");
  }
  service::FirewallEnv env() {
    auto env = service::default_firewall_env();
    env.wg_port = [] { return kPort; };
    auto real = env.run_input;
    env.run_input = [this, real](const std::string& p, const std::vector<std::string>& a, const std::string& in) {
      std::string c = p;
      for (const auto& x : a) c += " " + x;
      nft_calls_.push_back(c);
      return real(p, a, in);
    };
    return env;
  }
  void install(const std::string& marker) {
    auto e = env();
    run_in_netns(*host_, [&] { service::install_firewall_rules(marker, e); });
  }
  void uninstall() {
    auto e = env();
    run_in_netns(*host_, [&] { service::remove_firewall_rules(e); });
  }
  // Only the named stand-ins (standins/hostfw) are found on PATH ahead of the system's tools;
  // each call is recorded.
  void use_standins(std::initializer_list<const char*> tools) {
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    for (const char* t : tools)
      std::filesystem::create_symlink(torvane::testkit::source_dir() + "/standins/hostfw/" + t, bin_ + "/" + t);
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("TORVANE_HOSTFW_LOG", rec().c_str(), 1);
  }
  std::string rec() const { return dir_.path() + "/calls.txt"; }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(rec());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::filesystem::remove(rec());
    return out;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : {"TORVANE_HOSTFW_LOG", "TORVANE_HOSTFW_TARGET", "TORVANE_HOSTFW_PORTS"}) ::unsetenv(v);
    tun_.reset();
    router_.reset();
    host_.reset();
  }
  // What the rules let in: overlay TCP through the adapter, the WireGuard port from the
  // underlay; nothing else from the underlay.
  void expect_openings_only() {
    Fd listener{listen_in(*host_, 9800)};
    ASSERT_GE(listener.fd, 0);
    auto syn = tcp_syn("100.64.0.2", "100.64.0.1", 40000, 9800);
    ASSERT_EQ(::write(tun_->fd(), syn.data(), syn.size()), static_cast<ssize_t>(syn.size()));
    EXPECT_TRUE(syn_ack_from_tun(tun_->fd(), 9800, 2s)) << "overlay TCP through the adapter was not let in";
    EXPECT_FALSE(tcp_connects(*router_, nullptr, "198.19.62.2", 9800)) << "TCP from the underlay got in";

    Fd wg{host_->socket_in(AF_INET, SOCK_DGRAM, 0)}, other{host_->socket_in(AF_INET, SOCK_DGRAM, 0)};
    auto wga = sin_of("0.0.0.0", kPort), oa = sin_of("0.0.0.0", kPort + 1);
    ASSERT_EQ(::bind(wg.fd, reinterpret_cast<sockaddr*>(&wga), sizeof wga), 0);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&oa), sizeof oa), 0);
    Fd u{router_->socket_in(AF_INET, SOCK_DGRAM, 0)};
    auto to_wg = sin_of("198.19.62.2", kPort), to_other = sin_of("198.19.62.2", kPort + 1);
    ::sendto(u.fd, "wg", 2, 0, reinterpret_cast<sockaddr*>(&to_wg), sizeof to_wg);
    ::sendto(u.fd, "no", 2, 0, reinterpret_cast<sockaddr*>(&to_other), sizeof to_other);
    pollfd pw{wg.fd, POLLIN, 0}, po{other.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pw, 1, 2000), 1) << "the WireGuard port was not let in";
    EXPECT_EQ(::poll(&po, 1, 300), 0) << "another UDP port got in";
  }

  TempDir dir_;
  std::string bin_, old_path_;
  std::vector<std::string> nft_calls_;
  std::unique_ptr<Netns> host_, router_;
  std::unique_ptr<TestTun> tun_;
};

TEST_F(FirewallNs, ReplacedWholeAndIdempotentThroughStdin) {
  add_tun();
  install("console-start");
  auto first = table_of(*host_);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(rule_comments(first), kOurComments);
  install("adapter-up");
  EXPECT_EQ(table_of(*host_), first);
  // The script goes to nft on standard input: no file is written anywhere.
  EXPECT_EQ(nft_calls_, (std::vector<std::string>{"nft -f -", "nft -f -"}));

  std::string log = log_text();
  for (const char* line : {"firewall(console-start): rule applied: Torvane WireGuard (UDP)",
                           "firewall(console-start): rule applied: Torvane overlay inbound (IPv4)",
                           "firewall(console-start): rule applied: Torvane overlay inbound (IPv6)",
                           "firewall(console-start): Torvane overlay (all inbound) REBOUND was='' now='torvane' want='",
                           "firewall(adapter-up): Torvane overlay (all inbound) OK bound='torvane' ifindex="})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  uninstall();
  EXPECT_TRUE(table_of(*host_).is_null());
}

// A table of the earlier product's name goes only when it holds that product's rules.
TEST_F(FirewallNs, EarlierTableGoesOnlyWhenItIsTheEarlierProducts) {
  struct Case {
    const char* script;
    bool deleted;
  } cases[] = {
      {"table inet vesk { chain input { type filter hook input priority 0; udp dport 51820 accept comment "
       "\"Vesk WireGuard (UDP 51820)\"; icmp type echo-request accept comment \"Vesk ICMP (Echo)\" ; } ; }",
       true},
      {"table inet vesk { }", false},
      {"table inet vesk { chain input { type filter hook input priority 0; policy drop; tcp dport 22 accept "
       "comment \"ssh\" ; } ; }",
       false},
      {"table inet vesk { set allowed { type ipv4_addr ; } ; chain c { udp dport 51820 accept comment "
       "\"Vesk WireGuard (UDP)\" ; } ; }",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    nft_load(*host_, c.script);
    auto before = table_of(*host_, "vesk");
    install("service-start");
    if (c.deleted) {
      EXPECT_TRUE(table_of(*host_, "vesk").is_null());
    } else {
      EXPECT_EQ(table_of(*host_, "vesk"), before);
      host_->exec({"nft", "delete", "table", "inet", "vesk"});
    }
    EXPECT_FALSE(table_of(*host_).is_null());
  }
}

TEST_F(FirewallNs, MissingAdapterDefersItsRule) {
  install("service-start");
  auto t = table_of(*host_);
  std::vector<std::string> want = kOurComments;
  want.erase(want.begin() + 4);
  EXPECT_EQ(rule_comments(t), want);
  EXPECT_NE(log_text().find("firewall(service-start): Torvane adapter not present yet — interface rule deferred to "
                            "adapter-up"),
            std::string::npos);
}

// With a drop policy in our own table, what the rules name gets in and nothing else does.
TEST_F(FirewallNs, UnderDropPolicyOverlayAndWireGuardGetIn) {
  add_tun();
  install("install");
  must(host_->exec({"nft", "chain", "inet", "torvane", "input", "{ policy drop ; }"}), "policy drop");
  expect_openings_only();
}

// An admin's own drop-policy table: its drop is final whatever our table accepts, and it is
// not ours to change. It is named in the log and left exactly as it was.
TEST_F(FirewallNs, AnotherOwnersDropTableIsNamedAndLeftAlone) {
  add_tun();
  nft_load(*host_,
           "table inet admin { chain input { type filter hook input priority 0; policy drop; "
           "ct state established,related accept; tcp dport 22 accept ; } ; }");
  auto before = table_of(*host_, "admin");
  install("service-start");
  EXPECT_EQ(table_of(*host_, "admin"), before);
  EXPECT_EQ(rule_comments(table_of(*host_)), kOurComments);
  EXPECT_NE(log_text().find("firewall(service-start): chain inet admin/input drops inbound traffic by policy — the "
                            "openings of table inet torvane cannot override it; its owner has to let the overlay in"),
            std::string::npos);
  Fd listener{listen_in(*host_, 9800)};
  EXPECT_FALSE(tcp_connects(*router_, nullptr, "198.19.62.2", 9800));
}

// ufw holds the host's policy (a drop-policy table of its own): the openings go in through
// it under the rules' names, take effect there, are replaced by name on the next run and go
// at uninstall.
TEST_F(FirewallNs, UfwOpeningsTakeEffectInItsDropPolicyTable) {
  add_tun();
  nft_load(*host_,
           "table inet hostfw_ufw { chain input { type filter hook input priority filter; policy drop; "
           "ct state established,related accept; iif lo accept ; } ; }");
  use_standins({"ufw"});
  install("install");
  const std::vector<std::string> adds = {
      "ufw allow 51888/udp comment Torvane WireGuard (UDP)",
      "ufw allow in on Torvane proto tcp from 100.64.0.0/10 to 100.64.0.0/10 comment Torvane overlay inbound (IPv4)",
      "ufw allow in on Torvane proto tcp from fd2f:9c0a:71e4::/48 to fd2f:9c0a:71e4::/48 comment Torvane overlay "
      "inbound (IPv6)"};
  std::vector<std::string> want = {"ufw status", "ufw status numbered"};
  want.insert(want.end(), adds.begin(), adds.end());
  want.push_back("ufw allow in on Torvane comment Torvane overlay (all inbound)");
  EXPECT_EQ(calls(), want);
  EXPECT_FALSE(table_of(*host_).is_null());  // our table holds the overlay guard all the same
  expect_openings_only();

  install("adapter-up");
  want = {"ufw status", "ufw status numbered", "ufw --force delete 3", "ufw --force delete 2", "ufw --force delete 1"};
  want.insert(want.end(), adds.begin(), adds.end());
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(rule_comments(table_of(*host_, "hostfw_ufw")),
            (std::vector<std::string>{"", "", "Torvane overlay (all inbound)", "Torvane WireGuard (UDP)",
                                      "Torvane overlay inbound (IPv4)", "Torvane overlay inbound (IPv6)"}));
  std::string log = log_text();
  for (const char* line : {"firewall(install): host firewall is ufw — openings added through ufw",
                           "firewall(install): rule applied: Torvane overlay inbound (IPv6)",
                           "firewall(install): Torvane overlay (all inbound) REBOUND was='' now='torvane' want='",
                           "firewall(adapter-up): Torvane overlay (all inbound) OK bound='torvane' ifindex="})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  uninstall();
  EXPECT_EQ(rule_comments(table_of(*host_, "hostfw_ufw")), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(table_of(*host_).is_null());
}

// firewalld holds the host's policy: the rules become its services (short names = the rules'
// names), a policy from any zone to the host for the WireGuard port and the adapter's zone.
TEST_F(FirewallNs, FirewalldGetsTheRulesAsItsOwnObjects) {
  add_tun();
  use_standins({"firewall-cmd"});
  install("install");
  const std::vector<std::string> wg_head = {
      "firewall-cmd --state", "firewall-cmd --permanent --zone=torvane --get-target",
      "firewall-cmd --permanent --new-service=torvane-wireguard",
      "firewall-cmd --permanent --service=torvane-wireguard --set-short=Torvane WireGuard (UDP)",
      "firewall-cmd --permanent --service=torvane-wireguard --get-ports"};
  const std::vector<std::string> wg_tail = {
      "firewall-cmd --permanent --new-policy=torvane-wg",
      "firewall-cmd --permanent --policy=torvane-wg --add-ingress-zone=ANY",
      "firewall-cmd --permanent --policy=torvane-wg --add-egress-zone=HOST",
      "firewall-cmd --permanent --policy=torvane-wg --add-service=torvane-wireguard"};
  std::vector<std::string> overlay;
  for (const char* v : {"4", "6"}) {
    std::string svc = std::string("torvane-overlay-ipv") + v;
    std::string dest = v == std::string("4") ? "ipv4:100.64.0.0/10" : "ipv6:fd2f:9c0a:71e4::/48";
    for (std::string l :
         {"--new-service=" + svc, "--service=" + svc + " --set-short=Torvane overlay inbound (IPv" + v + ")",
          "--service=" + svc + " --add-protocol=tcp", "--service=" + svc + " --set-destination=" + dest,
          std::string("--new-zone=torvane"), std::string("--zone=torvane --add-interface=Torvane"),
          "--zone=torvane --add-service=" + svc})
      overlay.push_back("firewall-cmd --permanent " + l);
  }
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(calls(), join({wg_head,
                           {"firewall-cmd --permanent --service=torvane-wireguard --add-port=51888/udp"},
                           wg_tail,
                           overlay,
                           {"firewall-cmd --permanent --zone=torvane --set-short=Torvane overlay (all inbound)",
                            "firewall-cmd --permanent --zone=torvane --set-target=ACCEPT", "firewall-cmd --reload"}}));

  // Bound already, another port in the service: the old port goes, the zone stays as it is.
  ::setenv("TORVANE_HOSTFW_TARGET", "ACCEPT", 1);
  ::setenv("TORVANE_HOSTFW_PORTS", "51820/udp", 1);
  install("adapter-up");
  EXPECT_EQ(calls(), join({wg_head,
                           {"firewall-cmd --permanent --service=torvane-wireguard --remove-port=51820/udp",
                            "firewall-cmd --permanent --service=torvane-wireguard --add-port=51888/udp"},
                           wg_tail,
                           overlay,
                           {"firewall-cmd --reload"}}));
  std::string log = log_text();
  for (const char* line : {"firewall(install): host firewall is firewalld — openings added through firewall-cmd",
                           "firewall(install): rule applied: Torvane WireGuard (UDP)",
                           "firewall(install): Torvane overlay (all inbound) REBOUND was='' now='torvane' want='",
                           "firewall(adapter-up): Torvane overlay (all inbound) OK bound='torvane' ifindex="})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  uninstall();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"firewall-cmd --state", "firewall-cmd --permanent --delete-policy=torvane-wg",
                                      "firewall-cmd --permanent --delete-zone=torvane",
                                      "firewall-cmd --permanent --delete-service=torvane-wireguard",
                                      "firewall-cmd --permanent --delete-service=torvane-overlay-ipv4",
                                      "firewall-cmd --permanent --delete-service=torvane-overlay-ipv6",
                                      "firewall-cmd --reload"}));
}

// A LAN host that gives itself an overlay address, or sends to ours through our LAN address,
// is refused before anything listens; the same packets from inside the overlay still get in.
TEST_F(FirewallNs, OverlayAddressesOffTheAdapterAreDropped) {
  add_tun();
  const std::string h = host_->name(), r = router_->name();
  must(run_program({"ip", "-n", r, "addr", "add", "100.64.0.50/32", "dev", "tvn1"}), "spoof addr");
  must(run_program({"ip", "-n", r, "route", "add", "100.64.0.1/32", "via", "198.19.62.2"}), "route");
  must(run_program({"ip", "-n", h, "route", "add", "100.64.0.50/32", "via", "198.19.62.1"}), "route back");
  Fd listener{listen_in(*host_, 9800)};
  ASSERT_GE(listener.fd, 0);
  struct Case {
    const char* src;  // null: the LAN host's own address
  } cases[] = {{"100.64.0.50"}, {nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src ? c.src : "198.19.62.1");
    // Without our table the LAN host does get through: the drop below is the firewall's.
    EXPECT_TRUE(tcp_connects(*router_, c.src, "100.64.0.1", 9800));
  }
  install("adapter-up");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src ? c.src : "198.19.62.1");
    EXPECT_FALSE(tcp_connects(*router_, c.src, "100.64.0.1", 9800));
  }
  auto syn = tcp_syn("100.64.0.2", "100.64.0.1", 40001, 9800);
  ASSERT_EQ(::write(tun_->fd(), syn.data(), syn.size()), static_cast<ssize_t>(syn.size()));
  EXPECT_TRUE(syn_ack_from_tun(tun_->fd(), 9800, 2s));
}

}  // namespace
