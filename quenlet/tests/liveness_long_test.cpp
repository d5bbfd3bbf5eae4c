// Peer liveness for real (root, network namespaces, about a minute): with the peer's link down
// the path is re-raced from 20 s of silence and declared DROPPED at about 35 s; with the link
// up again the path comes back through the probes of a pathless peer.
#include <gtest/gtest.h>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/tests/support/plane_and_go.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

TEST(LivenessLong, LinkDownDropsAtAbout35sAndLinkUpRestores) {
  if (!can_make_namespaces() || !have_program("wireguard-go") || !have_program("wg"))
    GTEST_SKIP() << "needs root, ip, wireguard-go, wg";
  set_stun_servers({});
  PlaneAndGo s("l", 2);  // wireguard-go keeps the path warm every 2 s
  s.ours.dp->set_peers({s.peer()}, 1);
  ASSERT_TRUE(eventually([&] { return s.ns.run_a("ping -c 1 -W 1 100.64.0.20") == 0; }, 25s));
  ASSERT_TRUE(eventually([&] { return s.ours.log.has("data_plane: peer 20 path new → direct 198.18.0.2:51821"); }));
  std::this_thread::sleep_for(3s);

  const std::string veth_b = s.ns.prefix() + "y";
  auto down_at = std::chrono::steady_clock::now();
  ASSERT_EQ(s.ns.run_b("ip link set " + veth_b + " down"), 0);
  ASSERT_TRUE(eventually([&] { return s.ours.log.has("data_plane: peer 20 confirmed DROPPED — silent "); }, 45s));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - down_at).count();
  // Dropped 35 s after the last packet, which came at most 2 s before the link went down.
  EXPECT_GE(secs, 32.5);
  EXPECT_LE(secs, 36.5);
  EXPECT_GE(count_lines(s.ours.log, "data_plane: peer 20 silent "), 2u);  // re-races from 20 s on
  EXPECT_EQ(count_lines(s.ours.log, "confirmed DROPPED"), 1u);
  auto rows = s.ours.dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "none");
  EXPECT_EQ(rows[0].state, "dropped");

  ASSERT_EQ(s.ns.run_b("ip link set " + veth_b + " up"), 0);
  EXPECT_TRUE(eventually([&] { return s.ours.log.has("data_plane: peer 20 path none → direct 198.18.0.2:51821"); },
                         25s));
  EXPECT_TRUE(eventually([&] { return s.ns.run_a("ping -c 1 -W 1 100.64.0.20") == 0; }, 10s));
  EXPECT_EQ(s.ours.dp->peer_status_rows()[0].state, "connected");
}

}  // namespace
}  // namespace torvane::quenlet::testing
