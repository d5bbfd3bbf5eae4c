/*
 * Runs the peer supervision on fake peers at chosen instants, so minutes of silence pass without
 * sleeping. A test sets the timestamps and counters of a Peer, ticks it, then checks the log
 * lines, packets and stored initiations that Ops recorded and what changed in the Peer. Timers and
 * labels live in the Peer between ticks, so the ticks of one peer go forward in time. The relay
 * test adds a second stage, where the account gathered over a map of peers decides whether the
 * shared relay path is dead.
 */
#include "quenlet/src/wireguard/liveness.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quenlet/tests/support/fake_peer.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Counters;
using testing::Ops;
using testing::Peer;

// Read once and used as the origin for the instants in these tests, so the real clock has no
// influence on the results.
const LiveInstant kLiveT0 = LiveClock::now();

// Clears the records first, so that the expected lines and sends belong to this tick alone. A
// timer_out set before the call has to survive that clear, as TimerOutputGoesOnThePath relies on
// it. gen_changed fills both flags of the tick.
RelayAccount tick(Peer& p, Ops& ops, LiveInstant now, bool gen_changed = false) {
  RelayAccount acct;
  ops.clear();
  supervise_peer(p, ops, LivenessTick{now, gen_changed, gen_changed}, acct);
  return acct;
}

// A peer on a direct path, last heard at kLiveT0, with the window and label already settled.
Peer direct_peer() {
  // logged_path equals the current endpoint, so the first tick writes no label line, and the fresh
  // initiation and session times keep probes and rebuilds from being due.
  Peer p;
  p.current_endpoint = "198.18.1.2:51820";
  p.last_rx_at = p.last_direct_rx_at = kLiveT0;
  p.last_initiation_at = p.session_since = kLiveT0;
  p.logged_path = PeerPath<std::string>{PeerPath<std::string>::Direct, "198.18.1.2:51820"};
  p.window_start = kLiveT0;
  return p;
}

TEST(Liveness, SilenceOfADirectPathReRacesThenDrops) {
  Peer p = direct_peer();
  // With a punched address and socket the peer has a second way out, so a re-race makes two sends.
  // The drop must clear both and reset burst_attempts.
  p.punched_address = "198.18.1.2:51820";
  p.punched_socket = std::make_shared<int>(3);
  p.burst_attempts = 4;
  Ops ops;
  struct Step {
    std::chrono::seconds at;
    const char* line;
    size_t sends;
  };
  // Re-races are spaced: after the one at 20 s, 24 s is too early and 25 s is due. Each makes two
  // sends but counts as one initiation, so the drop line at 35 s shows hs-init 3. The drop then
  // sends its own probe, which brings the counter to 4.
  const std::vector<Step> steps = {
      {19s, nullptr, 0},
      {20s,
       "data_plane: peer 7 silent 20s — re-racing all candidates (holding 198.18.1.2:51820; "
       "direct recv 20s ago, relay recv never) [rx data 0 ka 0 hs-init 0 hs-resp 0 cookie 0 off-path 0 "
       "relay 0; tx data 0 hs-init 0]",
       2},  // to the candidates and on the punched socket
      {24s, nullptr, 0},
      {25s, "silent 25s — re-racing", 2},
      {34s, "silent 34s — re-racing", 2},
      {35s,
       "data_plane: peer 7 confirmed DROPPED — silent 35s, handshake probes unanswered "
       "(direct recv 35s ago, relay recv never) [rx data 0 ka 0 hs-init 0 hs-resp 0 cookie 0 off-path 0 "
       "relay 0; tx data 0 hs-init 3]",
       1},
      {36s, nullptr, 0},  // pathless now, the label line comes at the next tick below
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    tick(p, ops, kLiveT0 + s.at);
    // The drop cleared the endpoint but left the logged label at direct, so the change to none is
    // reported one tick later.
    if (s.at == 36s) {
      ASSERT_EQ(ops.lines.size(), 1u);
      EXPECT_NE(ops.lines[0].find("path direct 198.18.1.2:51820 → none"), std::string::npos);
      continue;
    }
    if (s.line) {
      ASSERT_EQ(ops.lines.size(), 1u);
      EXPECT_NE(ops.lines[0].find(s.line), std::string::npos) << ops.lines[0];
    } else {
      EXPECT_TRUE(ops.lines.empty());
    }
    EXPECT_EQ(ops.sent.size(), s.sends);
  }
  EXPECT_FALSE(p.current_endpoint);
  EXPECT_FALSE(p.punched_address);
  EXPECT_FALSE(p.punched_socket);
  EXPECT_EQ(p.burst_attempts, 0u);
  EXPECT_EQ(p.counters.tx_hs_init, 4u);

  // Pathless: probed every 10 s after the drop, each probe stored for resends and gated.
  tick(p, ops, kLiveT0 + 44s);
  EXPECT_TRUE(ops.sent.empty());
  tick(p, ops, kLiveT0 + 45s);
  ASSERT_EQ(ops.sent.size(), 1u);
  EXPECT_EQ(ops.sent[0].how, "candidates");
  EXPECT_EQ(ops.stored.size(), 1u);
  EXPECT_EQ(ops.gates, 1);
}

TEST(Liveness, DirectPathNeverHeardIsDroppedAtOnce) {
  Peer p = direct_peer();
  // A peer never heard counts as silent for the largest 64-bit number of seconds, which is past
  // the 35 s limit on the very first tick. The printed 18446744073709551615 is that value.
  p.last_rx_at.reset();
  Ops ops;
  tick(p, ops, kLiveT0);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("confirmed DROPPED — silent 18446744073709551615s"), std::string::npos);
  EXPECT_EQ(ops.stored.size(), 1u);
}

TEST(Liveness, PathLabelLines) {
  Ops ops;
  Peer p;
  p.last_initiation_at = p.session_since = kLiveT0;
  tick(p, ops, kLiveT0);
  EXPECT_TRUE(ops.lines.empty());  // starts without a path: nothing
  // Being relayed without an endpoint makes the label relay. Once an endpoint is set below, it
  // wins over the flag.
  p.relayed = true;
  p.last_relay_rx_at = kLiveT0;
  tick(p, ops, kLiveT0 + 1s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("data_plane: peer 7 path none → relay (direct recv never, relay recv 1s ago) [rx data 0"),
            std::string::npos)
      << ops.lines[0];
  p.current_endpoint = "198.18.1.2:51820";
  // Without a receive time, a peer with an endpoint would be dropped at once as never heard.
  p.last_rx_at = kLiveT0 + 1s;
  tick(p, ops, kLiveT0 + 2s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("path relay → direct 198.18.1.2:51820"), std::string::npos);
  EXPECT_FALSE(p.relayed);  // cleared while a direct path exists
  tick(p, ops, kLiveT0 + 3s);
  EXPECT_TRUE(ops.lines.empty());
  // A different address is enough for a new line, although both labels are direct.
  p.current_endpoint = "198.18.9.9:4000";
  tick(p, ops, kLiveT0 + 4s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("path direct 198.18.1.2:51820 → direct 198.18.9.9:4000"), std::string::npos);

  Peer fresh = direct_peer();
  // No logged label at all prints as new, whereas a peer logged as pathless prints none.
  fresh.logged_path.reset();
  tick(fresh, ops, kLiveT0 + 1s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("path new → direct 198.18.1.2:51820"), std::string::npos);
}

TEST(Liveness, OneWayWindowDiagnoses) {
  struct Case {
    const char* name;
    Counters delta;
    bool direct;
    const char* want;
  };
  // The deltas are what the counters gain within one window. Several rows sit just below a limit:
  // two packets sent instead of three, two initiations received instead of three, two cookies
  // instead of three. One data packet received is enough to silence the one-way line.
  const std::vector<Case> cases = {
      {"keepalives", {.rx_keepalive = 1, .tx_data = 3}, true, "keepalives still arrive: session up both ways"},
      {"re-initiating", {.rx_hs_init = 3, .tx_data = 5}, true, "peer keeps re-initiating, no keepalives"},
      {"two initiations",
       {.rx_hs_init = 2, .tx_data = 3},
       true,
       "nothing but silence or stray handshakes: undetermined"},
      {"data came back", {.rx_data = 1, .tx_data = 9}, true, nullptr},
      {"too little sent", {.tx_data = 2}, true, nullptr},
      {"no direct path", {.tx_data = 9}, false, nullptr},
      {"cookie only",
       {.rx_cookie = 3, .tx_hs_init = 3},
       false,
       "data_plane: peer 7 answers our initiations with cookie replies only for 60s — its device is rate limiting"},
      {"cookie with keepalive", {.rx_keepalive = 1, .rx_cookie = 3, .tx_hs_init = 3}, false, nullptr},
      {"cookie too few", {.rx_cookie = 2, .tx_hs_init = 3}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p = direct_peer();
    if (!c.direct) {
      p.current_endpoint.reset();
      // Logs the pathless label in advance, so that the tick adds no path line to the diagnosis
      // being tested.
      p.logged_path = PeerPath<std::string>{};
    }
    // Heard one second before the window ends, so neither silence nor a due probe adds output of
    // its own.
    p.last_rx_at = kLiveT0 + 59s;  // not silent
    p.last_initiation_at = kLiveT0 + 59s;
    // Both sets start at 10, so just the growth since the window began may count. Judging by
    // totals would take the old rx_data for data that came back.
    p.counters = p.window_counters = Counters{.rx_data = 10, .tx_hs_init = 10};
    p.counters.rx_data += c.delta.rx_data;
    p.counters.rx_keepalive += c.delta.rx_keepalive;
    p.counters.rx_hs_init += c.delta.rx_hs_init;
    p.counters.rx_cookie += c.delta.rx_cookie;
    p.counters.tx_data += c.delta.tx_data;
    p.counters.tx_hs_init += c.delta.tx_hs_init;
    Ops ops;
    tick(p, ops, kLiveT0 + 59s);
    EXPECT_TRUE(ops.lines.empty());  // window not over yet
    tick(p, ops, kLiveT0 + 60s);
    if (c.want) {
      ASSERT_EQ(ops.lines.size(), 1u);
      EXPECT_NE(ops.lines[0].find(c.want), std::string::npos) << ops.lines[0];
      if (c.direct) {
        EXPECT_NE(ops.lines[0].find("confirmed 198.18.1.2:51820 but no data back in 60s — "), std::string::npos);
      }
    } else {
      // The streamed text is evaluated just when the check fails, so lines[0] is not read from an
      // empty vector.
      EXPECT_TRUE(ops.lines.empty()) << ops.lines[0];
    }
    EXPECT_EQ(p.window_start, kLiveT0 + 60s);  // a new window starts either way
  }
}

TEST(Liveness, RebuildBackoffAndProbes) {
  // The wait starts at 90 s and doubles with the streak up to a cap: a streak of 3 would give 720
  // s and is held at 600 s.
  for (auto [streak, secs] : std::vector<std::pair<uint32_t, int>>{{0, 90}, {1, 180}, {2, 360}, {3, 600}, {7, 600}})
    EXPECT_EQ(rebuild_backoff(streak).count(), secs) << streak;

  Peer p;
  p.last_initiation_at = p.session_since = kLiveT0;
  p.logged_path = PeerPath<std::string>{};
  Ops ops;
  // Probes at 10 s steps until the rebuild at 90 s.
  int probes = 0;
  // Probes fall at 10, 20 and so on up to 80 s, which makes 8. The gate count is added up and
  // reset by hand after each tick.
  for (int s = 1; s < 90; ++s) {
    tick(p, ops, kLiveT0 + std::chrono::seconds(s));
    probes += ops.gates;
    ops.gates = 0;
  }
  EXPECT_EQ(probes, 8);
  tick(p, ops, kLiveT0 + 90s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_EQ(ops.lines[0],
            "data_plane: peer 7 unconfirmed 90s — rebuilding session (index 100, streak 1, next in 180s)");
  EXPECT_EQ(p.session, 100);
  EXPECT_EQ(ops.stored.size(), 1u);
  EXPECT_EQ(ops.gates, 0);  // the rebuild's initiation stands in for the probe
  // The rebuild at 90 s raised the streak to 1, so the next is due 180 s later, at 270 s. One
  // second earlier a probe may go out, but no rebuild.
  tick(p, ops, kLiveT0 + 269s);
  EXPECT_TRUE(ops.lines.empty() || ops.lines[0].find("rebuilding") == std::string::npos);
  tick(p, ops, kLiveT0 + 270s);
  ASSERT_EQ(ops.lines.size(), 1u);
  EXPECT_NE(ops.lines[0].find("index 101, streak 2, next in 360s"), std::string::npos);

  // Without endpoints: never rebuilt, still probed.
  Peer bare;
  bare.endpoints.clear();
  bare.last_initiation_at = bare.session_since = kLiveT0;
  bare.logged_path = PeerPath<std::string>{};
  // 1000 s is beyond even the longest backoff, so the empty endpoint list is what prevents the
  // rebuild.
  tick(bare, ops, kLiveT0 + 1000s);
  EXPECT_TRUE(ops.lines.empty());
  EXPECT_EQ(ops.stored.size(), 1u);
}

TEST(Liveness, RelayGenerationChangeProbesPathlessPeersAtOnce) {
  Peer p;
  p.last_initiation_at = p.session_since = kLiveT0;
  p.logged_path = PeerPath<std::string>{};
  Ops ops;
  tick(p, ops, kLiveT0 + 500ms, true);
  EXPECT_TRUE(ops.sent.empty());  // less than 1 s since the last initiation
  // One second after the last initiation the changed generation is enough for a probe, well before
  // the usual 10 s. Without the flag, the tick at 3 s sends nothing.
  tick(p, ops, kLiveT0 + 1s, true);
  EXPECT_EQ(ops.sent.size(), 1u);
  tick(p, ops, kLiveT0 + 3s, false);
  EXPECT_TRUE(ops.sent.empty());
}

TEST(Liveness, TimerOutputGoesOnThePath) {
  Peer p = direct_peer();
  Ops ops;
  // A first byte of 4 marks WireGuard transport data and 1 a handshake initiation, so just the
  // second buffer raises tx_hs_init. The peer was heard a second ago, so supervision adds no sends
  // of its own.
  ops.timer_out = Bytes{4, 0, 0, 0};
  tick(p, ops, kLiveT0 + 1s);
  ASSERT_EQ(ops.sent.size(), 1u);
  EXPECT_EQ(ops.sent[0].how, "path");
  EXPECT_EQ(p.counters.tx_hs_init, 0u);
  ops.timer_out = Bytes{1, 0, 0, 0};  // a handshake retry counts
  tick(p, ops, kLiveT0 + 2s);
  EXPECT_EQ(p.counters.tx_hs_init, 1u);
}

TEST(Liveness, RelayPathCheck) {
  std::map<uint32_t, Peer> peers;
  for (uint32_t vid : {1u, 2u}) {
    Peer p;
    p.virtual_id = vid;
    p.relayed = true;
    p.last_initiation_at = p.session_since = kLiveT0;
    p.logged_path = PeerPath<std::string>{PeerPath<std::string>::Relay, {}};
    peers[vid] = p;
  }
  // The account keeps the latest receive time of the relayed peers. At 59 s peer 1 has been silent
  // for 69 s, but peer 2 still keeps the shared path alive.
  peers[1].last_rx_at = kLiveT0 - 10s;
  peers[2].last_rx_at = kLiveT0;
  Ops ops;
  auto acct = supervise_peers(peers, ops, LivenessTick{kLiveT0 + 59s});
  EXPECT_EQ(acct.relayed_peers, 2u);
  EXPECT_EQ(acct.latest_rx, kLiveT0);
  EXPECT_FALSE(relay_path_check(peers, acct, kLiveT0 + 59s));
  // At 60 s the newest receive time is too old as well, so the check reports the path dead and
  // takes both peers off the relay. The next account has no relayed peers, so the result is not
  // repeated.
  acct = supervise_peers(peers, ops, LivenessTick{kLiveT0 + 60s});
  EXPECT_TRUE(relay_path_check(peers, acct, kLiveT0 + 60s));
  EXPECT_FALSE(peers[1].relayed || peers[2].relayed);
  acct = supervise_peers(peers, ops, LivenessTick{kLiveT0 + 61s});
  EXPECT_FALSE(relay_path_check(peers, acct, kLiveT0 + 61s));

  // A relayed peer never heard makes the path dead at once.
  EXPECT_TRUE(relay_path_dead(true, std::nullopt, kLiveT0));
  EXPECT_FALSE(relay_path_dead(false, std::nullopt, kLiveT0));
}

}  // namespace
}  // namespace torvane::quenlet
