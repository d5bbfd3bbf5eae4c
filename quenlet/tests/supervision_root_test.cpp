// The data plane's supervision against wireguard-go in network namespaces: a device of another
// account reaches only the ports its capability bits open (one denial line per throttle
// period), is shut out without a capability entry, and a network change sends one handshake
// initiation to each of the peer's endpoints.
#include <gtest/gtest.h>

#include <map>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/inbound_filter.h"
#include "quenlet/tests/support/plane_and_go.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

class SupervisionRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("wireguard-go") || !have_program("wg"))
      GTEST_SKIP() << "needs root, ip, wireguard-go, wg";
    set_stun_servers({});
  }
};

void grant(PlaneInNs& plane, uint32_t caps) { plane.caps->replace({{Ipv4Addr{{100, 80, 0, 1}}.to_u32(), caps}}); }

TEST_F(SupervisionRoot, GuestReachesOnlyItsGrantedPorts) {
  PlaneAndGo s("g");
  grant(s.ours, kCapSharePort);
  s.ours.dp->set_peers({s.peer("100.80.0.1")}, 1);
  int share = listen_tcp6(s.ns.a(), 9800), other = listen_tcp6(s.ns.a(), 2222);

  EXPECT_TRUE(tcp6_connects(s.ns.b(), PlaneAndGo::kOurUla, 9800, 5s));
  // The SYN and its retransmissions are dropped; one line for all of them.
  EXPECT_FALSE(tcp6_connects(s.ns.b(), PlaneAndGo::kOurUla, 2222, 3500ms));
  EXPECT_EQ(count_lines(s.ours.log, "guest_filter: 차단 — 게스트 100.80.0.1 → 포트 2222 (권한 없는 TCP 접속;"), 1u);
  // The guest's IPv4 overlay address is not a source it may use toward the overlay.
  EXPECT_NE(s.ns.run_b("ping -c 1 -W 1 100.64.0.1"), 0);
  EXPECT_TRUE(
      s.ours.log.has("data_plane: drop — vid 20 세션의 출발지 100.64.0.20은 그 피어의 주소가 아님 "
                     "(다른 계정 피어: IPv6 ULA만 허용, 계정경계)"));

  // Without a capability entry (a restart before the next push) nothing gets through.
  s.ours.caps->replace({});
  EXPECT_FALSE(tcp6_connects(s.ns.b(), PlaneAndGo::kOurUla, 9800, 2s));
  EXPECT_TRUE(s.ours.log.has("guest_filter: 차단 — 게스트 100.80.0.1 → 포트 0 (권한 목록에 없는 게스트;"));
  ::close(share);
  ::close(other);
}

TEST_F(SupervisionRoot, NetworkChangeSendsOneInitiationPerEndpoint) {
  if (!have_program("tshark")) GTEST_SKIP() << "needs tshark";
  PlaneAndGo s("n");
  const std::string veth_b = s.ns.prefix() + "y";
  ASSERT_EQ(s.ns.run_b("ip addr add 198.18.0.3/24 dev " + veth_b), 0);
  DataPlanePeer p = s.peer();
  p.endpoints.push_back("198.18.0.3:51821");
  s.ours.dp->set_peers({p}, 1);
  auto dump = [&] {
    std::string o;
    for (auto& l : s.ours.log.snapshot()) o += l + "\n";
    for (auto& r : s.ours.dp->peer_status_rows()) o += std::string(r.path) + " " + counters_text(r.traffic) + "\n";
    return o + s.go.show("dump");
  };
  // The same initiation reaches wireguard-go twice; it may answer both, and the session then
  // only settles with the next handshake (up to about 15 s).
  ASSERT_TRUE(eventually([&] { return s.ns.run_a("ping -c 1 -W 1 100.64.0.20") == 0; }, 25s)) << dump();
  std::this_thread::sleep_for(5500ms);  // past the engine's spacing of initiations

  const std::string cap = "/tmp/" + s.ns.prefix() + ".pcap", cap_log = cap + ".log";
  Child tshark({"ip", "netns", "exec", s.ns.b(), "tshark", "-q", "-i", veth_b, "-w", cap, "-f",
                "udp dst port 51821 and udp[8] = 1", "-a", "duration:5"},
               {}, cap_log);
  ASSERT_TRUE(eventually(
      [&] {
        std::string log;
        shell("cat " + cap_log, &log);
        return log.find("Capture started") != std::string::npos || log.find("Capturing on") != std::string::npos;
      },
      30s));  // tshark loads its dissectors first: slow on a busy machine
  std::this_thread::sleep_for(300ms);
  auto before = s.ours.dp->peer_status_rows();
  ASSERT_EQ(before.size(), 1u);
  s.ours.dp->network_changed();
  // Read at once: one initiation for both endpoints (a retry may follow once the rekey timeout
  // passes, and the first handshake may have needed one on a busy machine).
  auto rows = s.ours.dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].traffic.tx_hs_init, before[0].traffic.tx_hs_init + 1);
  // The file is whole only once tshark has ended, which takes a while on a busy machine.
  for (int i = 0; i < 300 && tshark.running(); ++i) std::this_thread::sleep_for(100ms);
  std::string out;
  shell("tshark -r " + cap + " -T fields -e ip.dst", &out);
  ::unlink(cap.c_str());
  ::unlink(cap_log.c_str());
  std::map<std::string, int> per_dst;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (parse_ipv4(line)) ++per_dst[line];  // tshark's own notes are mixed in
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  EXPECT_EQ(per_dst, (std::map<std::string, int>{{"198.18.0.2", 1}, {"198.18.0.3", 1}})) << out;
  EXPECT_TRUE(eventually([&] { return s.ns.run_a("ping -c 1 -W 1 100.64.0.20") == 0; }, 25s)) << dump();
}

}  // namespace
}  // namespace torvane::quenlet::testing
