// Our data plane on a real TUN device in network namespaces: against wireguard-go and against
// another of ours (ping and iperf3 across the overlay, status rows on the direct path), and
// coturn in a third namespace as both STUN servers.
#include <gtest/gtest.h>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/tests/support/dp_netns.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

bool ready(const std::vector<std::string>& tools) {
  if (!can_make_namespaces()) return false;
  for (const auto& t : tools)
    if (!have_program(t)) return false;
  return true;
}

// iperf3 from namespace `client` to `server_ip`; the received bits per second (0 on failure).
double run_iperf(const NetnsPair& ns, bool client_in_a, const std::string& server_ip, int streams = 1) {
  const std::string& srv_ns = client_in_a ? ns.b() : ns.a();
  const std::string& cli_ns = client_in_a ? ns.a() : ns.b();
  Child server({"ip", "netns", "exec", srv_ns, "iperf3", "-s", "-1", "-B", server_ip});
  // The client starts once the server listens (a slow start under load refused it before).
  const std::string listens = "ip netns exec " + srv_ns + " ss -Hltn src " + server_ip + " sport = :5201";
  if (!eventually(
          [&] {
            std::string o;
            return shell(listens, &o) == 0 && !o.empty();
          },
          10s))
    return 0;
  std::string out;
  shell("ip netns exec " + cli_ns + " iperf3 -J -t 2 -P " + std::to_string(streams) + " -c " + server_ip, &out);
  auto pos = out.find("\"sum_received\"");
  if (pos == std::string::npos) return 0;
  pos = out.find("\"bits_per_second\":", pos);
  if (pos == std::string::npos) return 0;
  return std::stod(out.substr(pos + 18));
}

class DataPlaneRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ready({"wireguard-go", "wg", "iperf3", "ping"})) GTEST_SKIP() << "needs root, ip, wireguard-go, wg, iperf3";
    set_stun_servers({});
  }
};

TEST_F(DataPlaneRoot, OursAgainstWireguardGo) {
  NetnsPair ns("d");
  auto theirs = WgKeyPair::generate();
  WireguardGo go(ns.b(), ns.prefix() + "g", theirs, 51821, "100.64.0.2/24");
  ns.run_b("ip addr add fd2f:9c0a:71e4::2/64 dev " + go.ifname() + " nodad");
  PlaneInNs ours(ns.a(), ns.prefix() + "t", 1, 51820);
  go.add_peer(ours.pub, "100.64.0.1/32,fd2f:9c0a:71e4::1/128", std::string(NetnsPair::kUnderlayA) + ":51820");
  DataPlanePeer peer;
  peer.virtual_id = 2;
  peer.wg_public_key = key_hex(theirs.pub);
  peer.endpoints = {std::string(NetnsPair::kUnderlayB) + ":51821"};
  peer.live = true;
  ours.dp->set_peers({peer}, 1);

  EXPECT_EQ(ns.run_a("ping -c 4 -i 0.2 -W 2 100.64.0.2"), 0);
  EXPECT_EQ(ns.run_b("ping -c 3 -i 0.2 -W 2 100.64.0.1"), 0);
  EXPECT_EQ(ns.run_a("ping -6 -c 2 -i 0.2 -W 2 fd2f:9c0a:71e4::2"), 0);
  EXPECT_GT(go.latest_handshake(ours.pub), 0);
  double bps = run_iperf(ns, true, "100.64.0.2");
  EXPECT_GT(bps, 1e7) << "iperf3 through the tunnel";
  auto rows = ours.dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "connected");
  EXPECT_EQ(rows[0].path, "direct");
  EXPECT_GT(rows[0].traffic.rx_data, 100u);
  EXPECT_GT(rows[0].traffic.tx_data, 100u);
  // "none" when a maintenance tick ran before the first handshake finished.
  EXPECT_TRUE(eventually([&] {
    return ours.log.has("data_plane: peer 2 path new → direct 198.18.0.2:51821") ||
           ours.log.has("data_plane: peer 2 path none → direct 198.18.0.2:51821");
  }));
}

TEST_F(DataPlaneRoot, OursAgainstOurs) {
  NetnsPair ns("o");
  PlaneInNs a(ns.a(), ns.prefix() + "t", 1, 51820);
  PlaneInNs b(ns.b(), ns.prefix() + "s", 2, 51820);
  a.dp->set_peers({b.as_peer(NetnsPair::kUnderlayB)}, 1);
  b.dp->set_peers({a.as_peer(NetnsPair::kUnderlayA)}, 2);
  EXPECT_EQ(ns.run_a("ping -c 4 -i 0.2 -W 2 100.64.0.2"), 0);
  EXPECT_EQ(ns.run_b("ping -c 2 -i 0.2 -W 2 100.64.0.1"), 0);
  EXPECT_GT(run_iperf(ns, true, "100.64.0.2", 4), 1e7);
  for (auto* p : {&a, &b}) {
    auto rows = p->dp->peer_status_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "connected");
    EXPECT_EQ(rows[0].path, "direct");
  }
  EXPECT_TRUE(a.log.has("data_plane: udp batch — gso on / gro on"));
}

TEST_F(DataPlaneRoot, CoturnAsBothStunServers) {
  if (!have_program("turnserver")) GTEST_SKIP() << "needs coturn";
  NetnsPair ns("s");
  ThirdNamespace c(ns);
  std::vector<std::unique_ptr<Child>> servers;
  for (int port : {19302, 3478}) {
    servers.push_back(std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", c.name(), "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
        "--listening-ip", "198.18.1.2", "--listening-port", std::to_string(port), "--pidfile",
        "/tmp/" + ns.prefix() + std::to_string(port) + ".pid", "--no-stdout-log"}));
  }
  // Both servers take requests once their UDP ports are bound: a request to one still starting
  // is lost, and the next ask is only at the 30 s refresh.
  for (int port : {19302, 3478}) {
    const std::string bound = "ip netns exec " + c.name() + " ss -Hlun src 198.18.1.2 sport = :" + std::to_string(port);
    ASSERT_TRUE(eventually(
        [&] {
          std::string o;
          return shell(bound, &o) == 0 && !o.empty();
        },
        30s))
        << "turnserver on " << port;
  }
  set_stun_servers({"198.18.1.2:19302", "198.18.1.2:3478"});
  PlaneInNs a(ns.a(), ns.prefix() + "t", 1, 51820);
  set_stun_servers({});
  EXPECT_EQ(a.dp->reflexive()->to_string(), "198.18.1.1:51820");
  EXPECT_TRUE(a.log.has("data_plane: started, UDP :51820, reflexive 198.18.1.1:51820"));
  // A network change asks both servers again through the receive path.
  set_stun_servers({"198.18.1.2:19302", "198.18.1.2:3478"});
  a.dp->network_changed();
  auto& s = *a.dp->shared();
  EXPECT_TRUE(eventually([&] { return s.stun.observations.get().size() == 2; }, 10s));
  set_stun_servers({});
  { EXPECT_TRUE(s.stun.last_answer_at.get()); }
}

}  // namespace
}  // namespace torvane::quenlet::testing
