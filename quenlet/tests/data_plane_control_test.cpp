// The data plane's supervision on a stand-in adapter and loopback UDP: the guest filter on the
// receive path of a real plane, the relay allowlist with the reachability grade, the
// relay-serving snapshot, the relay pool and the relay hello of the maintenance loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

uint16_t control_port_of(const DataPlane& dp) { return dp.shared()->socket->local_addr()->port; }

size_t count_lines(LogLines& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.snapshot()) n += l.find(needle) != std::string::npos;
  return n;
}

// Plane 1 sees plane 2 as a device of another account, reached from our 100.80.0.1.
class GuestPlanes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_stun_servers({});
    a_.emplace(1, 0);
    b_.emplace(2, 0);
    DataPlanePeer guest = b_->as_peer(control_port_of(*b_->dp));
    guest.my_source_ipv4 = "100.80.0.1";
    a_->dp->set_peers({guest}, 1);
    b_->dp->set_peers({a_->as_peer(control_port_of(*a_->dp))}, 2);
  }
  void grant(uint32_t caps) { a_->caps->replace({{Ipv4Addr{{100, 80, 0, 1}}.to_u32(), caps}}); }
  // Injects into the guest's adapter until the packet leaves ours, up to ~2 s.
  bool reaches_us(const std::vector<uint8_t>& pkt, int tries = 8) {
    // A copy from an earlier call's slow try may still come out: drop it first.
    while (a_->tun.take(100ms)) {
    }
    for (int i = 0; i < tries; ++i) {
      b_->tun.inject(pkt);
      if (auto got = a_->tun.take(250ms)) return *got == pkt;
    }
    return false;
  }
  std::vector<uint8_t> syn(uint16_t port) {
    return ipv6_packet("fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::1", {.proto = 6, .sport = 40000, .dport = port});
  }
  std::optional<DpUnderTest> a_, b_;
};

TEST_F(GuestPlanes, GrantedPortPassesOtherPortsAreDeniedWithOneLine) {
  grant(kCapSharePort);
  ASSERT_TRUE(reaches_us(syn(9800)));
  EXPECT_FALSE(reaches_us(syn(22), 4));  // four tries, one line
  EXPECT_EQ(count_lines(a_->log, "guest_filter: 차단 — 게스트 100.80.0.1 → 포트 22 (권한 없는 TCP 접속;"), 1u);
  // IPv4 from a peer of another account never reaches the overlay.
  EXPECT_FALSE(reaches_us(ipv4_packet("100.64.0.2", "100.64.0.1", {.proto = 6, .dport = 9800}), 2));
  EXPECT_TRUE(a_->log.has("(다른 계정 피어: IPv6 ULA만 허용, 계정경계)"));
}

TEST_F(GuestPlanes, GuestWithoutCapabilityEntryIsShutOut) {
  grant(kCapSharePort);
  ASSERT_TRUE(reaches_us(syn(9800)));
  a_->caps->replace({});  // as after a service restart, before the app pushes again
  EXPECT_FALSE(reaches_us(syn(9800), 4));
  EXPECT_EQ(count_lines(a_->log, "guest_filter: 차단 — 게스트 100.80.0.1 → 포트 0 (권한 목록에 없는 게스트;"), 1u);
}

TEST(DataPlaneControl, AllowlistGradeAndSnapshot) {
  set_stun_servers({});
  DpUnderTest a(1, 0);
  auto& s = *a.dp->shared();
  s.mapping.udp.set(40000);
  EXPECT_EQ(a.dp->udp_reachability_grade(), 0);  // no allowlist yet, mapping or not
  RelayKey k{};
  k[0] = 9;
  EXPECT_TRUE(a.dp->set_relay_allowlist({{k}, {}}));
  EXPECT_FALSE(a.dp->set_relay_allowlist({{k}, {}}));
  EXPECT_TRUE(a.dp->set_relay_allowlist({{}, {{k, {k}}}}));
  EXPECT_EQ(a.dp->udp_reachability_grade(), 1);
  set_relay_serving_disabled(true);
  EXPECT_EQ(a.dp->udp_reachability_grade(), 0);
  set_relay_serving_disabled(false);
  s.mapping.udp.set(std::nullopt);
  EXPECT_EQ(a.dp->udp_reachability_grade(), 0);

  EXPECT_FALSE(a.dp->relay_serving_snapshot());
  std::array<uint8_t, 32> fp{};
  fp[31] = 7;
  s.relay.server_cert_fp.set(fp);
  s.mapping.tcp443.set(443);
  EXPECT_FALSE(a.dp->relay_serving_snapshot());  // self-probe not answered yet
  s.relay_self_probe_ok.store(true);
  auto snap = a.dp->relay_serving_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->first, 443);
  EXPECT_EQ(snap->second, fp);

  a.dp->set_relay_candidates({{"198.18.0.9:443", std::string(64, 'a'), 1}});
  a.dp->set_relay_candidates({{"198.18.0.8:3478", "", 0}, {"198.18.0.7:3478", "", 0}});
  auto candidates = s.relay.candidates.get();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].address, "198.18.0.8:3478");
}

TEST(DataPlaneControl, RelayHelloGoesToTheUdpRelayOncePerTickOfTheCountdown) {
  set_stun_servers({});
  int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(relay, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&sa), &len);
  timeval tv{0, 200000};
  ::setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  DpUnderTest a(1, 0);
  auto& s = *a.dp->shared();
  s.relay.session.set(*SocketAddr::parse("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))));
  s.hello_countdown.store(3);
  std::vector<std::vector<uint8_t>> got;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    uint8_t buf[128];
    ssize_t n = ::recv(relay, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, buf + n);
  }
  ::close(relay);
  ASSERT_EQ(got.size(), 3u);  // then nothing until the 20 s timer
  std::vector<uint8_t> want = {0x81, 0, 0, 0, 32};
  want.insert(want.end(), a.pub.begin(), a.pub.end());
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(s.hello_countdown.load(), 0u);
}

}  // namespace
}  // namespace torvane::quenlet::testing
