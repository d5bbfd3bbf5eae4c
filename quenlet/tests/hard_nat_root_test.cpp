// Hard-NAT punching between two of our data planes in network namespaces. Device A sits behind a
// gateway that gives every destination its own random port, device B behind one that keeps
// ports; both gateways meet on a WAN namespace that runs three coturn STUN servers. A finds
// itself hard and punches from its extra sockets, B finds A hard and bursts towards A's ports;
// the tunnel then runs on A's punched socket.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/liveness.h"
#include "quenlet/tests/support/dp_netns.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;
using testkit::Netns;

constexpr const char* kWanA = "198.18.101.1";  // the WAN's side towards gateway A, STUN here
constexpr const char* kGwA = "198.18.101.2";   // gateway A's public address
constexpr const char* kGwB = "198.18.102.2";   // gateway B's public address
constexpr const char* kLanA = "192.168.10.2";
constexpr const char* kLanB = "192.168.20.2";
constexpr uint16_t kWgPort = 51820;
constexpr int kStunPorts[] = {3478, 3490, 3502};
// Gateway A's random ports come from this range: narrow enough that the burst's window around
// the one port B learnt covers all of it, so a hit does not depend on luck.
constexpr uint16_t kRandomLow = 40000, kRandomHigh = 40511;

// deva - gwa - wan - gwb - devb, private LANs behind the gateways (the NAT verdicts tell
// private candidates from public ones), 198.18.101.0/24 and 198.18.102.0/24 on the WAN.
struct TwoNats {
  testkit::TempDir dir{"tvh"};
  Netns wan{"tvh", "n"}, gwa{"tvh", "n"}, gwb{"tvh", "n"}, deva{"tvh", "n"}, devb{"tvh", "n"};
  std::string p = wan.name();  // interface names start with it
  std::vector<testkit::Child> stun;

  TwoNats() {
    veth(deva, "a", std::string(kLanA) + "/24", gwa, "b", "192.168.10.1/24");
    veth(gwa, "c", std::string(kGwA) + "/24", wan, "d", std::string(kWanA) + "/24");
    veth(devb, "e", std::string(kLanB) + "/24", gwb, "f", "192.168.20.1/24");
    veth(gwb, "g", std::string(kGwB) + "/24", wan, "h", "198.18.102.1/24");
    must("ip -n " + deva.name() + " route add default via 192.168.10.1");
    must("ip -n " + devb.name() + " route add default via 192.168.20.1");
    must("ip -n " + gwa.name() + " route add default via " + kWanA);
    must("ip -n " + gwb.name() + " route add default via 198.18.102.1");
    for (const Netns* n : {&gwa, &gwb, &wan}) must("ip netns exec " + n->name() + " sysctl -qw net.ipv4.ip_forward=1");
    // Gateway A: a random port per destination. Its filter keeps A's main socket from reaching
    // B at all, so the only way to B is through a punched socket (else a burst that happened to
    // hit the main socket's own mapping would open the path there first).
    nft(gwa,
        masquerade(p + "c", "meta l4proto udp masquerade to :" + std::to_string(kRandomLow) + "-" +
                                std::to_string(kRandomHigh) + " random\n  oifname \"" + p + "c\" masquerade random") +
            "  chain forward {\n  type filter hook forward priority 0; policy accept;\n  ip saddr " + kLanA +
            " udp sport " + std::to_string(kWgPort) + " ip daddr " + kGwB + " drop\n }\n}\n");
    // Gateway B keeps the source port.
    nft(gwb, masquerade(p + "g", "masquerade") + "}\n");
    for (int port : kStunPorts) {
      const std::string ps = std::to_string(port);
      stun.push_back(testkit::Child::start({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                            "--listening-ip", kWanA, "--listening-port", ps, "--pidfile",
                                            dir.path() + "/turn" + ps + ".pid", "--log-file",
                                            dir.path() + "/turn" + ps + ".log", "--no-stdout-log"},
                                           {}, dir.path() + "/turn" + ps + ".out", &wan));
    }
    const bool listening = eventually(
        [&] {
          std::string out;
          shell("ip netns exec " + wan.name() + " ss -Hlnu", &out);
          for (int port : kStunPorts)
            if (out.find(std::string(kWanA) + ":" + std::to_string(port)) == std::string::npos) return false;
          return true;
        },
        10s);
    if (!listening) throw std::runtime_error("coturn did not start");
  }

  // B's own initiations to A's main mapping would let through any punch that gateway A happens
  // to map to the same port before B's burst: B's side then opens only by its burst.
  void drop_b_to_a_port(uint16_t port) {
    const std::string file = dir.path() + "/gwb_forward.nft";
    std::ofstream(file) << "table ip filter {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
                           "  ip saddr "
                        << kLanB << " udp sport " << kWgPort << " ip daddr " << kGwA << " udp dport " << port
                        << " drop\n }\n}\n";
    must("ip netns exec " + gwb.name() + " nft -f " + file);
  }

  std::vector<std::string> stun_servers() const {
    std::vector<std::string> v;
    for (int port : kStunPorts) v.push_back(std::string(kWanA) + ":" + std::to_string(port));
    return v;
  }

 private:
  static void must(const std::string& cmd) {
    std::string out;
    if (shell(cmd, &out) != 0) throw std::runtime_error(cmd + ": " + out);
  }
  void veth(const Netns& n1, const std::string& s1, const std::string& a1, const Netns& n2, const std::string& s2,
            const std::string& a2) {
    const std::string i1 = p + s1, i2 = p + s2;
    must("ip link add " + i1 + " netns " + n1.name() + " type veth peer name " + i2 + " netns " + n2.name());
    must("ip -n " + n1.name() + " addr add " + a1 + " dev " + i1 + " && ip -n " + n1.name() + " link set " + i1 +
         " up && ip -n " + n2.name() + " addr add " + a2 + " dev " + i2 + " && ip -n " + n2.name() + " link set " + i2 +
         " up");
  }
  // Outbound NAT on `wan_if`, and a home router's firewall: what arrives unasked from the WAN is
  // dropped before the kernel keeps any state for it (a kept entry would block the mapping that
  // an outgoing punch or burst wants for the same pair of ports). The table is left open.
  static std::string masquerade(const std::string& wan_if, const std::string& stmt) {
    return "table ip nat {\n chain post {\n  type nat hook postrouting priority 100; policy accept;\n  oifname \"" +
           wan_if + "\" " + stmt +
           "\n }\n}\ntable ip filter {\n chain input {\n  type filter hook input priority 0;"
           " policy accept;\n  iifname \"" +
           wan_if + "\" ct state new drop\n }\n";
  }
  void nft(const Netns& n, const std::string& rules) {
    const std::string file = dir.path() + "/" + n.name() + ".nft";
    std::ofstream(file) << rules;
    must("ip netns exec " + n.name() + " nft -f " + file);
  }
};

size_t stun_observation_count(const DataPlane& dp) {
  auto& s = *dp.shared();
  return s.stun.observations.get().size();
}

std::string dump_nat(PlaneInNs& p) {
  std::string o = p.ns + ":\n";
  for (auto& l : p.log.snapshot()) o += l + "\n";
  for (auto& r : p.dp->peer_status_rows())
    o += std::string(r.state) + " " + std::string(r.path) + " " + counters_text(r.traffic) + "\n";
  return o;
}

class HardNatRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root and ip";
    for (const char* t : {"nft", "turnserver", "iperf3", "ping"})
      if (!have_program(t)) GTEST_SKIP() << "needs " << t;
    set_stun_servers({});
  }
  void TearDown() override { set_stun_servers({}); }
};

TEST_F(HardNatRoot, PunchedSocketCarriesTheTunnel) {
  TwoNats net;
  set_stun_servers(net.stun_servers());
  PlaneInNs a(net.deva.name(), net.p + "t", 1, kWgPort);
  PlaneInNs b(net.devb.name(), net.p + "s", 2, kWgPort);
  // No UPnP gateway here: the refresh would only spend its search window.
  a.net->mapping_allowed = false;
  b.net->mapping_allowed = false;

  auto ra = a.dp->reflexive(), rb = b.dp->reflexive();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(to_string(ra->ip), kGwA);
  EXPECT_TRUE(ra->port >= kRandomLow && ra->port <= kRandomHigh) << ra->to_string();
  EXPECT_EQ(rb->to_string(), std::string(kGwB) + ":51820");
  net.drop_b_to_a_port(ra->port);
  // Every server answers through the receive path; A's gateway shows each one another port.
  a.dp->network_changed();
  b.dp->network_changed();
  ASSERT_TRUE(eventually([&] { return stun_observation_count(*a.dp) == 3 && stun_observation_count(*b.dp) == 3; }, 10s))
      << dump_nat(a) << dump_nat(b);

  // The coordination exchange: each device's private and public candidates.
  DataPlanePeer pa = a.as_peer(kLanA), pb = b.as_peer(kLanB);
  pa.endpoints.push_back(ra->to_string());
  pb.endpoints.push_back(rb->to_string());
  a.dp->set_peers({pb}, 1);
  b.dp->set_peers({pa}, 2);

  // The first probe of the pathless peer (10 s on) opens the gates; the spray takes 2.6 s.
  const std::string adopted = "data_plane: hard-nat punch vid 2 adopted socket :";
  ASSERT_TRUE(eventually([&] { return a.log.has(adopted); }, 25s)) << dump_nat(a) << dump_nat(b);
  EXPECT_TRUE(a.log.has("data_plane: hard-nat self verdict hard (stun "));
  EXPECT_TRUE(
      a.log.has("data_plane: hard-nat punch vid 2 → 198.18.102.2:51820 (256 sockets, attempt 1/9, holding 15s)"));
  EXPECT_TRUE(b.log.has("data_plane: hard-nat self verdict easy (stun "));
  EXPECT_TRUE(eventually([&] { return b.log.has("data_plane: hard-nat burst vid 1 → 198.18.101.2 (256 ports, "); }, 5s))
      << dump_nat(b);
  for (const auto& l : a.log.snapshot()) {
    if (l.rfind(adopted, 0) == 0) {
      EXPECT_NE(l.find(" for 198.18.102.2:51820"), std::string::npos) << l;
    }
  }

  // The copies of the initiations that crossed may answer handshakes the sessions have retried
  // since; the next retry (at most 5 s on) then completes one on the punched path.
  EXPECT_TRUE(eventually([&] { return shell("ip netns exec " + a.ns + " ping -c 1 -W 1 100.64.0.2") == 0; }, 15s))
      << dump_nat(a) << dump_nat(b);
  EXPECT_EQ(shell("ip netns exec " + a.ns + " ping -c 3 -i 0.2 -W 2 100.64.0.2"), 0) << dump_nat(a) << dump_nat(b);
  EXPECT_EQ(shell("ip netns exec " + b.ns + " ping -c 3 -i 0.2 -W 2 100.64.0.1"), 0) << dump_nat(a) << dump_nat(b);
  testkit::Child server = testkit::Child::start({"iperf3", "-s", "-1", "-B", "100.64.0.2"}, {},
                                                net.dir.path() + "/iperf-s.out", &net.devb);
  ASSERT_TRUE(eventually(
      [&] {
        std::string o;
        return shell("ip netns exec " + b.ns + " ss -Hltn src 100.64.0.2 sport = :5201", &o) == 0 && !o.empty();
      },
      10s));
  std::string out;
  // A fixed amount rather than a fixed time: on a loaded machine one second may carry little.
  EXPECT_EQ(shell("ip netns exec " + a.ns + " timeout 60 iperf3 -n 1M -c 100.64.0.2", &out), 0) << out;
  server.wait(5s);

  // Still on the punched socket, both sides on the direct path.
  {
    auto& s = *a.dp->shared();
    std::lock_guard lk(s.peers_mu);
    auto it = s.peers.by_vid.find(2);
    ASSERT_NE(it, s.peers.by_vid.end());
    const PeerEntry& e = *it->second;
    EXPECT_TRUE(e.punched_socket);
    ASSERT_TRUE(e.current_endpoint && e.punched_address);
    EXPECT_EQ(*e.current_endpoint, *e.punched_address);
    EXPECT_EQ(e.current_endpoint->to_string(), "198.18.102.2:51820");
  }
  EXPECT_FALSE(a.log.has("data_plane: hard-nat punch vid 2 released its punched socket"));
  EXPECT_FALSE(a.log.has("data_plane: hard-nat punch vid 2: punched socket released"));
  // Packets counted as the adapter hands them over (offloaded ones up to 64 KiB): A sent the
  // megabyte in at least 16, B at least its 7 ping replies and requests.
  for (PlaneInNs* p : {&a, &b}) {
    SCOPED_TRACE(p->ns);
    auto rows = p->dp->peer_status_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "connected");
    EXPECT_EQ(rows[0].path, "direct");
    const auto& t = rows[0].traffic;
    EXPECT_GE(p == &a ? t.tx_data : t.rx_data, 16u);
    EXPECT_GE(p == &a ? t.rx_data : t.tx_data, 7u);
  }
}

}  // namespace
}  // namespace torvane::quenlet::testing
