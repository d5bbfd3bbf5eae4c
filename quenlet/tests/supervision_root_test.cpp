// The data plane's supervision against wireguard-go in network namespaces: a device of another
// account reaches only the ports its capability bits open (one denial line per throttle
// period), is shut out without a capability entry, and a network change sends one handshake
// initiation to each of the peer's endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <sstream>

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

  // tshark prints each initiation toward port 51821 as it passes: capture time, source port and
  // destination. A datagram of the same look from a port of the test's own, sent until tshark
  // shows it, marks the capture live; a second one, sent once the window has passed, marks
  // everything inside the window printed.
  const std::string cap_log = "/tmp/" + s.ns.prefix() + ".tshark";
  Child tshark({"ip", "netns", "exec", s.ns.b(), "tshark", "-l", "-n", "-i", veth_b, "-f",
                "udp dst port 51821 and udp[8] = 1", "-T", "fields", "-e", "frame.time_epoch", "-e", "udp.srcport",
                "-e", "ip.dst"},
               {}, cap_log);
  struct Seen {
    double at;
    int sport;
    std::string dst;
  };
  auto seen = [&] {
    std::string text;
    shell("cat " + cap_log, &text);
    std::vector<Seen> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      Seen x;
      if (f >> x.at >> x.sport >> x.dst && parse_ipv4(x.dst)) out.push_back(x);  // tshark's own notes are mixed in
    }
    return out;
  };
  auto mark = [&](uint16_t sport) {
    return eventually(
        [&] {
          in_netns(s.ns.a(), [&] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_port = htons(sport);
            to.sin_port = htons(51821);
            ::inet_pton(AF_INET, "198.18.0.3", &to.sin_addr);
            const uint8_t one = 1;  // too short for wireguard-go to take
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
              (void)::sendto(fd, &one, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (fd >= 0) ::close(fd);
          });
          for (const auto& x : seen())
            if (x.sport == sport) return true;
          return false;
        },
        60s);  // tshark loads its dissectors first: slow on a busy machine
  };
  constexpr uint16_t kLive = 40001, kDone = 40002;
  ASSERT_TRUE(mark(kLive)) << "tshark never showed the capture live";
  auto before = s.ours.dp->peer_status_rows();
  ASSERT_EQ(before.size(), 1u);
  const auto changed_at = std::chrono::system_clock::now();
  s.ours.dp->network_changed();
  // Read at once: one initiation for both endpoints (a retry may follow once the rekey timeout
  // passes, and the first handshake may have needed one on a busy machine).
  auto rows = s.ours.dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].traffic.tx_hs_init, before[0].traffic.tx_hs_init + 1);
  // The window, by the packets' own capture times: from the change to short of the rekey
  // timeout (5 s). Before it, the first session may still have been settling on a busy machine.
  const auto window_end = changed_at + 4500ms;
  std::this_thread::sleep_until(window_end);
  ASSERT_TRUE(mark(kDone)) << "tshark never showed the closing mark";
  tshark.stop();
  auto epoch = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  const double from_at = epoch(changed_at), end_at = epoch(window_end);
  std::map<std::string, int> per_dst;
  std::string out = "change at " + std::to_string(from_at) + "\n";
  for (const auto& x : seen()) {
    out += std::to_string(x.at) + " " + std::to_string(x.sport) + " " + x.dst + "\n";
    if (x.sport != kLive && x.sport != kDone && x.at >= from_at && x.at < end_at) ++per_dst[x.dst];
  }
  ::unlink(cap_log.c_str());
  EXPECT_EQ(per_dst, (std::map<std::string, int>{{"198.18.0.2", 1}, {"198.18.0.3", 1}})) << out;
  EXPECT_TRUE(eventually([&] { return s.ns.run_a("ping -c 1 -W 1 100.64.0.20") == 0; }, 25s)) << dump();
}

}  // namespace
}  // namespace torvane::quenlet::testing
