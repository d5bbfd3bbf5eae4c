/*
 * Checks the control operations on plain values and fake peers, without a socket or a running
 * device. The peers start with all their path state filled in, so a field that
 * network_changed_peers fails to clear shows up. The allowlist calls share one slot and build on
 * each other, so their order matters.
 */
#include "quenlet/src/wireguard/control_ops.h"

#include <gtest/gtest.h>

#include <map>

#include "quenlet/src/wireguard/relay/relay_allowlist.h"
#include "quenlet/tests/support/fake_peer.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

TEST(ControlOps, NetworkChangeReRacesEveryPeer) {
  const LiveInstant t0 = LiveClock::now();
  std::map<uint32_t, std::shared_ptr<Peer>> peers;  // a table of pointers works too
  for (uint32_t vid : {3u, 4u}) {
    Peer p;
    p.virtual_id = vid;
    p.current_endpoint = "198.18.1.2:51820";
    p.punched_address = "198.18.1.2:51820";
    // Any non-null pointer will do, as the test only looks at whether it is dropped.
    p.punched_socket = std::make_shared<int>(1);
    p.burst_attempts = 5;
    p.last_burst_at = t0;
    // Set well before t0, so the equality at the end holds only if the call wrote the new time.
    p.last_initiation_at = t0 - 100s;
    peers[vid] = std::make_shared<Peer>(p);
  }
  std::vector<uint32_t> owed;
  network_changed_peers(peers, t0, [&](const std::shared_ptr<Peer>& p) { owed.push_back(p->virtual_id); });
  // The map iterates by ascending key, which makes the order of the callbacks predictable.
  EXPECT_EQ(owed, (std::vector<uint32_t>{3, 4}));  // every peer is owed one initiation
  for (auto& [vid, pp] : peers) {
    SCOPED_TRACE(vid);
    const Peer& p = *pp;
    EXPECT_FALSE(p.current_endpoint);
    EXPECT_FALSE(p.punched_address);
    EXPECT_FALSE(p.punched_socket);
    EXPECT_EQ(p.burst_attempts, 0u);
    EXPECT_FALSE(p.last_burst_at);
    EXPECT_EQ(p.last_initiation_at, t0);
  }
}

TEST(ControlOps, ReachabilityGradeAndSnapshot) {
  struct G {
    bool disabled, allowlist, mapping;
    uint8_t want;
  };
  // The first row meets all conditions and grades 1; each other row changes exactly one input and
  // must fall to 0.
  for (auto g :
       std::vector<G>{{false, true, true, 1}, {false, false, true, 0}, {true, true, true, 0}, {false, true, false, 0}})
    EXPECT_EQ(udp_reachability_grade(g.disabled, g.allowlist, g.mapping), g.want);

  std::array<uint8_t, 32> fp{};
  fp[0] = 0xab;
  // Each of these three calls lacks one of the conditions, and each lack alone must be enough for
  // no snapshot.
  EXPECT_FALSE(relay_serving_snapshot(std::nullopt, 443, true));
  EXPECT_FALSE(relay_serving_snapshot(fp, std::nullopt, true));
  EXPECT_FALSE(relay_serving_snapshot(fp, 443, false));
  auto s = relay_serving_snapshot(fp, 8443, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 8443);
  EXPECT_EQ(s->second[0], 0xab);
}

TEST(ControlOps, AllowlistChangeIsReported) {
  std::optional<RelayAllowlist> slot;
  RelayKey a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_TRUE(replace_relay_allowlist(slot, {}));  // absent before: changed, even when empty
  EXPECT_FALSE(replace_relay_allowlist(slot, {}));
  RelayAllowlist l{{a}, {{b, {a}}}};
  EXPECT_TRUE(replace_relay_allowlist(slot, l));
  EXPECT_FALSE(replace_relay_allowlist(slot, l));
  // Adds a key under the existing b, so the number of grant entries stays at one and only a
  // comparison of the inner sets can notice the change.
  l.grants[b].insert(b);
  EXPECT_TRUE(replace_relay_allowlist(slot, l));
  EXPECT_EQ(slot->grants.at(b).size(), 2u);
}

}  // namespace
}  // namespace torvane::quenlet
