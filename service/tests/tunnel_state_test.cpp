// The tunnel lock's wait and hold reports (injected clock), and the status and data-plane
// commands with an empty slot and with a data plane in it.
#include "service/src/tunnel_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/fake_data_plane.h"

using namespace torvane::service;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Advances the injected clock by `held` between taking and releasing the lock. The limit is
// inclusive: 299 ms leaves no line, 300 ms leaves one.
TEST(TunnelLock, HoldReportsFrom300msWithTheSite) {
  for (auto [held, reported] : {std::pair{0ms, false}, {299ms, false}, {300ms, true}, {1234ms, true}}) {
    TestShared t;
    TunnelGuard g = tunnel_lock(*t.shared);
    // Read before the guard is moved into tunnel_unlock, because the expected line is built from
    // it afterwards.
    uint32_t site = g.site();
    t.advance(held);
    tunnel_unlock(std::move(g));
    auto lines = t.take_lines();
    if (reported) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "state lock: held " + std::to_string(held.count()) + "ms by tunnel_state:" + std::to_string(site));
    } else {
      EXPECT_TRUE(lines.empty()) << held.count();
    }
  }
}

TEST(TunnelLock, WaitIsReportedOnceAndTheHoldCountsFromAfterIt) {
  TestShared t;
  // t0 = 0, acquired after 1750 ms, the acquisition reading taken after the wait line.
  t.script = {TunnelClock::time_point{}, TunnelClock::time_point{1750ms}, TunnelClock::time_point{1750ms}};
  TunnelGuard g = tunnel_lock(*t.shared);
  uint32_t site = g.site();
  // A hold of 100 ms stays under the limit. Counted from t0 it would be 1850 ms and add a second
  // line, which the size check below would catch.
  t.advance(100ms);
  tunnel_unlock(std::move(g));
  auto lines = t.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "state lock: tunnel_state:" + std::to_string(site) + " waited 1750ms for it");
  TestShared u;
  // A wait of 299 ms falls just short of the limit, so neither a wait nor a hold is reported.
  u.script = {TunnelClock::time_point{}, TunnelClock::time_point{299ms}};
  tunnel_unlock(tunnel_lock(*u.shared));
  EXPECT_TRUE(u.take_lines().empty());
}

TEST(TunnelLock, AFailureInsideReleasesWithItsReportAndLeavesTheFields) {
  TestShared t;
  try {
    // No tunnel_unlock is reached here: unwinding destroys the guard, and that alone must release
    // the lock and report the 400 ms hold.
    TunnelGuard g = tunnel_lock(*t.shared);
    g->last_error = "half done";
    t.advance(400ms);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto lines = t.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compares the prefix only, since the guard that knew the site number is gone by now.
  EXPECT_EQ(lines[0].rfind("state lock: held 400ms by tunnel_state:", 0), 0u);
  // Taking the lock again would block if the unwinding had left it held. The value read next shows
  // that a failure does not roll back what was already written.
  TunnelGuard g = tunnel_lock(*t.shared);
  EXPECT_EQ(g->last_error, "half done");
  tunnel_unlock(std::move(g));
}

TEST(TunnelLock, RealWaitIsMeasured) {
  auto shared = std::make_shared<ServiceShared>();
  std::vector<std::string> lines;
  std::mutex mu;
  // Both threads may log through this sink, so `mu` guards `lines`.
  shared->log = [&](std::string_view s) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(s);
  };
  // The second locker reads the clock when it starts to wait: the hold is timed from then, so a
  // late start of its thread does not shorten the wait it reports.
  const std::thread::id first = std::this_thread::get_id();
  std::atomic<int> otherReads{0};
  // Counts clock reads made by threads other than this one. A count above zero tells the test that
  // the second locker has entered tunnel_lock.
  shared->clock = [&] {
    if (std::this_thread::get_id() != first) ++otherReads;
    return TunnelClock::now();
  };
  TunnelGuard g = tunnel_lock(*shared);
  std::thread other([&] { tunnel_unlock(tunnel_lock(*shared)); });
  // Bounds the polling, so a locker that never reads the clock fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (otherReads == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool waiting = otherReads > 0;
  // 350 ms exceeds the 300 ms limit both for the hold of this thread, which began earlier, and for
  // the wait of the other.
  if (waiting) std::this_thread::sleep_for(350ms);
  tunnel_unlock(std::move(g));
  other.join();
  // Checked only after the unlock and the join: ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  ASSERT_TRUE(waiting) << "the second locker never asked for the lock";
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(lines.size(), 2u);  // the hold of the first, the wait of the second
  EXPECT_NE(lines[0].find("state lock: held "), std::string::npos);
  EXPECT_NE(lines[1].find(" waited "), std::string::npos);
}

TEST(TunnelCommands, WithoutATunnel) {
  TestShared t;
  ServiceShared& s = *t.shared;
  auto st = tunnel_status(s);
  EXPECT_TRUE(st.peers.empty());
  EXPECT_FALSE(st.virtual_id || st.address || st.error || st.tunnel_active);
  auto x = tunnel_exit_state(s);
  EXPECT_FALSE(x.exit_gateway_enabled || x.vpn_consume_vid);
  EXPECT_EQ(relay_serving_info(s), std::nullopt);
  tunnel_network_changed(s);
  // The three setters run while the list is built, then each result is checked for the same
  // refusal.
  for (const torvane::Status& set :
       {tunnel_set_vpn_consume(s, 5), tunnel_set_exit_gateway(s, true), tunnel_set_relay_candidates(s, {{}})}) {
    EXPECT_FALSE(set);
    EXPECT_EQ(set.error(), "tunnel not started");
  }
  // Kept out of the loop above because its result carries a bool on success, unlike the plain
  // Status of the others.
  auto allow = tunnel_set_relay_allowlist(s, {});
  EXPECT_FALSE(allow);
  EXPECT_EQ(allow.error(), "tunnel not started");
  EXPECT_TRUE(t.take_lines().empty());
}

TEST(TunnelCommands, WithADataPlane) {
  TestShared t;
  ServiceShared& s = *t.shared;
  auto calls = std::make_shared<FakeDataPlaneLog>();
  auto dp = std::make_unique<FakeDataPlane>(calls);
  // Ownership moves into the tunnel slot below. This pointer serves to set up the fake, while
  // `calls` is shared and can still be read after the tunnel is stopped.
  FakeDataPlane* fake = dp.get();
  fake->exit = {true, 12};
  RelayServingSnapshot relay{44300, {}};
  // Bytes 0 to 31 make the expected hex text show both the byte order and the leading zeros, such
  // as 10 becoming "0a".
  for (uint8_t i = 0; i < 32; ++i) relay.cert_fp[i] = i;
  fake->relay = relay;
  fake->vpn_error = "exit peer not in session set";
  torvane::quenlet::PeerStatus row;
  row.virtual_id = 9;
  fake->rows = {row};
  {
    TunnelGuard g = tunnel_lock(s);
    g->tunnel.data_plane = std::move(dp);
    g->virtual_id = 7;
    // Most significant byte first: 0x64, 0x40, 0x00, 0x07 gives 100.64.0.7.
    g->address = torvane::Ipv4Addr::from_u32(0x64400007);
    tunnel_unlock(std::move(g));
  }
  auto st = tunnel_status(s);
  EXPECT_EQ(st.address, "100.64.0.7");
  EXPECT_EQ(st.virtual_id, 7u);
  EXPECT_FALSE(st.tunnel_active);  // no session in the record
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(tunnel_exit_state(s).vpn_consume_vid, 12u);
  auto info = relay_serving_info(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->external_port, 44300);
  EXPECT_EQ(info->cert_fp, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(tunnel_set_vpn_consume(s, std::nullopt).error(), "exit peer not in session set");
  EXPECT_TRUE(tunnel_set_exit_gateway(s, true));
  EXPECT_TRUE(tunnel_set_relay_candidates(s, {{}, {}}));
  tunnel_network_changed(s);
  RelayAllowlist a;
  a.own.insert(RelayKey{1});
  // Each fallback is the opposite of the expected value, so an error fails either check. The first
  // list gives true, the same list again gives false.
  EXPECT_EQ(tunnel_set_relay_allowlist(s, a).value_or(false), true);
  EXPECT_EQ(tunnel_set_relay_allowlist(s, a).value_or(true), false);
  // The refused set_vpn_consume is logged too, and the repeated allowlist still reaches the data
  // plane although it reported false.
  EXPECT_EQ(calls->snapshot(),
            (std::vector<std::string>{"set_vpn_consume none", "set_exit_gateway on", "set_relay_candidates 2",
                                      "network_changed", "set_relay_allowlist", "set_relay_allowlist"}));
  // Stopping empties the slot, clears the virtual id and moves the generation to 1. `fake` must
  // not be used from here on.
  stop_tunnel(s);
  EXPECT_TRUE(calls->released);
  TunnelGuard g = tunnel_lock(s);
  EXPECT_TRUE(g->tunnel.empty());
  EXPECT_EQ(g->generation, 1u);
  EXPECT_FALSE(g->virtual_id);
  tunnel_unlock(std::move(g));
}

}  // namespace
