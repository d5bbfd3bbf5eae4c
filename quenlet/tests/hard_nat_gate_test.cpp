// The hard-NAT gate: which technique starts when, the spacing
// and the limit of attempts, a busy technique, a peer without a public target, the throttled
// "no punch" line with its budget over all peers and a thread that cannot be started.
#include "quenlet/src/wireguard/hard_nat_gate.h"

#include <gtest/gtest.h>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

using Obs = StunObservation;
using GateInstant = DpInstant;

// The part of a peer record that HardNatGate::run works on. The gate reads the endpoints and
// writes the attempt count and both times, so a test passes one object to several runs to carry
// this state between probes.
struct GatePeer {
  uint32_t virtual_id = 20;
  std::vector<SocketAddr> endpoints;
  uint32_t burst_attempts = 0;
  std::optional<GateInstant> last_burst_at, last_gate_log_at;
};

SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

// Stands in for the side effects of the gate. A successful spawn records the start and leaves the
// technique busy, since no thread runs here to clear it; a test that wants another start resets
// the flag by hand.
struct GateOps {
  bool busy[2] = {false, false};
  std::vector<std::pair<HardNatKind, HardNatStart>> started;
  std::optional<std::string> spawn_error;
  std::vector<std::string> lines;
  // Sets the flag and reports whether it was clear before: the first claim returns true, a second
  // one without an unclaim returns false.
  bool claim(HardNatKind k) { return !std::exchange(busy[int(k)], true); }
  void unclaim(HardNatKind k) { busy[int(k)] = false; }
  Status spawn(HardNatKind k, const HardNatStart& s) {
    // A refused start is not added to `started`, so that list holds successful starts only.
    if (spawn_error) return fail(*spawn_error);
    started.emplace_back(k, s);
    return {};
  }
  void log(std::string l) { lines.push_back(std::move(l)); }
};

// Times in these tests are fixed offsets from this instant and no clock is read, so limits such as
// 30 s are hit exactly.
const GateInstant kGateT0 = GateInstant(10000s);

// Two STUN servers see the same mapping, port 51820, so the port does not depend on the
// destination. One observation alone gives the verdict "unknown".
std::vector<Obs> easy_self() {
  return {{sa("11.0.9.1:3478"), sa("11.0.0.2:51820"), kGateT0}, {sa("11.0.9.2:3478"), sa("11.0.0.2:51820"), kGateT0}};
}
// The same socket shows up as port 40001 at one server and 40999 at the other: the mapping changes
// with the destination.
std::vector<Obs> hard_self() {
  return {{sa("11.0.9.1:3478"), sa("11.0.0.2:40001"), kGateT0}, {sa("11.0.9.2:3478"), sa("11.0.0.2:40999"), kGateT0}};
}
// The peer's NAT keeps its port / changes it.
std::vector<SocketAddr> easy_peer() { return {sa("192.168.5.2:51820"), sa("11.0.1.2:51820")}; }
// The private candidate has port 51820, the public one 61234. The pair is needed for a verdict:
// with the public candidate alone the peer counts as unknown.
std::vector<SocketAddr> hard_peer() { return {sa("192.168.5.2:51820"), sa("11.0.1.2:61234")}; }

// A technique starts only when exactly one side is hard: burst towards a hard peer, punch from a
// hard self. Two easy sides, two hard sides or a single observation start nothing and count no
// attempt.
TEST(HardNatGate, OneSideHardStartsItsTechnique) {
  struct Case {
    std::vector<Obs> self;
    std::vector<SocketAddr> peer;
    std::optional<HardNatKind> kind;
  } cases[] = {
      {easy_self(), hard_peer(), HardNatKind::Burst}, {hard_self(), easy_peer(), HardNatKind::Punch},
      {easy_self(), easy_peer(), std::nullopt},       {hard_self(), hard_peer(), std::nullopt},
      {{easy_self()[0]}, hard_peer(), std::nullopt},
  };
  for (const auto& c : cases) {
    HardNatGate gate;
    GateOps ops;
    GatePeer p;
    p.endpoints = c.peer;
    gate.run(p, c.self, {1, 2, 3}, kGateT0, ops);
    if (!c.kind) {
      EXPECT_TRUE(ops.started.empty());
      EXPECT_EQ(p.burst_attempts, 0u);
      continue;
    }
    ASSERT_EQ(ops.started.size(), 1u);
    EXPECT_EQ(ops.started[0].first, *c.kind);
    EXPECT_EQ(ops.started[0].second.target, c.peer[1]);  // the first public candidate
    EXPECT_EQ(ops.started[0].second.attempt, 1u);
    EXPECT_EQ(ops.started[0].second.hold, 15s);
    EXPECT_EQ(ops.started[0].second.datagram, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.burst_attempts, 1u);
    EXPECT_EQ(p.last_burst_at, kGateT0);
  }
}

// The 120 probes cover 0 s to 1190 s, yet only nine attempts start: the first three hold for 15 s,
// the other six for 60 s.
TEST(HardNatGate, AttemptsAreSpacedAndLimited) {
  HardNatGate gate;
  GateOps ops;
  GatePeer p;
  p.endpoints = easy_peer();
  GateInstant t = kGateT0;
  std::vector<std::pair<uint32_t, std::chrono::seconds>> runs;  // attempt, hold
  // A probe every 10 s for 20 minutes; each punch ends before the next probe.
  for (int i = 0; i < 120; ++i, t += 10s) {
    auto obs = hard_self();
    // The observations move along with the probe time, so their age cannot be what ends the
    // attempts.
    for (auto& o : obs) o.at = t;
    gate.run(p, obs, {1}, t, ops);
    // Without this the first punch would stay claimed and no later probe could start another.
    ops.busy[1] = false;
  }
  for (const auto& [k, s] : ops.started) runs.emplace_back(s.attempt, s.hold);
  ASSERT_EQ(runs.size(), 9u);
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(runs[i].first, i + 1);
    EXPECT_EQ(runs[i].second, i < 3 ? 15s : 60s);
  }
  EXPECT_EQ(p.burst_attempts, 9u);
  EXPECT_NE(ops.lines.back().find("no punch (self=hard, peer=easy, attempts=9/9"), std::string::npos);
}

TEST(HardNatGate, BusyTechniqueIsNotCounted) {
  HardNatGate gate;
  GateOps ops;
  // The busy flag belongs to the technique, not to the peer, so one peer's burst keeps all others
  // waiting.
  ops.busy[int(HardNatKind::Burst)] = true;  // another peer's burst runs
  GatePeer p;
  p.endpoints = hard_peer();
  gate.run(p, easy_self(), {1}, kGateT0, ops);
  EXPECT_TRUE(ops.started.empty());
  EXPECT_EQ(p.burst_attempts, 0u);
  ops.busy[0] = false;
  // The refused probe used up no attempt, and the next one 10 s later starts the burst.
  gate.run(p, easy_self(), {1}, kGateT0 + 10s, ops);
  EXPECT_EQ(ops.started.size(), 1u);
}

TEST(HardNatGate, NoPublicTargetStartsNothing) {
  HardNatGate gate;
  GateOps ops;
  GatePeer p;
  p.endpoints = {sa("192.168.5.2:51820"), sa("[fe80::1]:51820")};
  gate.run(p, hard_self(), {1}, kGateT0, ops);
  EXPECT_TRUE(ops.started.empty());
  // A probe that finds no target must not leave the technique claimed, or it would be blocked for
  // other peers.
  EXPECT_FALSE(ops.busy[1]);
}

TEST(HardNatGate, LinesSelfVerdictOncePerChangeNoPunchEvery30s) {
  HardNatGate gate;
  GateOps ops;
  GatePeer p;
  p.endpoints = {sa("11.0.1.2:51820")};
  const std::vector<Obs> one{easy_self()[0]};
  gate.run(p, one, {1}, kGateT0, ops);
  EXPECT_EQ(ops.lines, (std::vector<std::string>{
                           "data_plane: hard-nat self verdict unknown (stun 11.0.9.1:3478=>11.0.0.2:51820)",
                           "data_plane: hard-nat gate vid 20 no punch (self=unknown, peer=unknown, attempts=0/9, "
                           "cands=[11.0.1.2:51820])"}));
  ops.lines.clear();
  gate.run(p, one, {1}, kGateT0 + 10s, ops);
  EXPECT_TRUE(ops.lines.empty());
  // Exactly 30 s after the last line the next one is due. It comes alone, because the self verdict
  // is still unknown and is not repeated.
  gate.run(p, one, {1}, kGateT0 + 30s, ops);
  EXPECT_EQ(ops.lines.size(), 1u);
  ops.lines.clear();
  // The second observation turns the verdict from unknown to easy, which is logged at once,
  // whatever the 30 s spacing of the other line.
  gate.run(p, easy_self(), {1}, kGateT0 + 40s, ops);
  EXPECT_EQ(ops.lines.front(),
            "data_plane: hard-nat self verdict easy (stun 11.0.9.1:3478=>11.0.0.2:51820, "
            "11.0.9.2:3478=>11.0.0.2:51820)");
}

// Many pathless peers: 20 "no punch" lines per 30 s over all of them, then one line with how
// many the window held back; each peer still counts as logged, so it is due again 30 s later.
TEST(HardNatGate, NoPunchLinesOfManyPeersShareOneBudget) {
  HardNatGate gate;
  GateOps ops;
  std::vector<GatePeer> peers(25);
  for (uint32_t i = 0; i < peers.size(); ++i) {
    peers[i].virtual_id = 100 + i;
    peers[i].endpoints = {sa("11.0.1.2:51820")};
  }
  // Matches "no punch" with a space. The summary line spells it "no-punch" and is therefore not
  // counted, nor is a self verdict line.
  auto no_punch = [&] {
    size_t n = 0;
    for (const auto& l : ops.lines) n += l.find("no punch") != std::string::npos;
    return n;
  };
  for (auto& p : peers) gate.run(p, {}, {1}, kGateT0, ops);
  EXPECT_EQ(no_punch(), 20u);
  // The five peers whose lines were held back are stamped too; otherwise they would be due again
  // at the next probe.
  for (auto& p : peers) EXPECT_EQ(p.last_gate_log_at, kGateT0);
  ops.lines.clear();
  for (auto& p : peers) gate.run(p, {}, {1}, kGateT0 + 10s, ops);  // none due yet
  EXPECT_TRUE(ops.lines.empty());
  for (auto& p : peers) gate.run(p, {}, {1}, kGateT0 + 30s, ops);
  ASSERT_FALSE(ops.lines.empty());
  EXPECT_EQ(ops.lines.front(), "data_plane: hard-nat gate: 5 more no-punch line(s) held back (at most 20 every 30s)");
  EXPECT_EQ(no_punch(), 20u);
  // One summary for the 25 - 20 = 5 lines held back in the first window, then the 20 lines of the
  // new window.
  EXPECT_EQ(ops.lines.size(), 21u);
}

// A failed spawn must undo the claim and leave the attempt count and time untouched, so the probe
// 10 s later can start the punch.
TEST(HardNatGate, ThreadThatCannotStartIsRetriedAndNeverLeavesBusy) {
  HardNatGate gate;
  GateOps ops;
  ops.spawn_error = "Resource temporarily unavailable";
  GatePeer p;
  p.endpoints = easy_peer();
  gate.run(p, hard_self(), {1}, kGateT0, ops);
  EXPECT_FALSE(ops.busy[int(HardNatKind::Punch)]);
  EXPECT_EQ(p.burst_attempts, 0u);
  EXPECT_EQ(p.last_burst_at, std::nullopt);
  EXPECT_EQ(ops.lines.back(),
            "data_plane: hard-nat punch vid 20: could not start its thread: Resource temporarily "
            "unavailable (retried at the next probe)");
  ops.spawn_error.reset();
  gate.run(p, hard_self(), {1}, kGateT0 + 10s, ops);
  EXPECT_EQ(ops.started.size(), 1u);
}

}  // namespace
}  // namespace torvane::quenlet
