/*
 * Checks the maintenance loop and the jobs around it without real waiting or network traffic. The
 * loop gets a clock and a sleep that share one hand-moved instant, so each tick moves time by 250
 * ms and the steps record when they ran. The exit watchdog and the STUN refresh are driven through
 * callbacks that record their calls, while the throttle is given its instants directly. State kept
 * between calls, such as timers, strikes and remembered addresses, is what the sequences test, so
 * the order of the calls matters.
 */
#include "quenlet/src/wireguard/maintenance.h"

#include <gtest/gtest.h>

#include <map>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// Manual time: sleeping moves it.
struct ManualTime {
  MaintInstant t = MaintInstant(1000s);
  MaintenanceTime get() {
    // Both functions hold a pointer to this object, so it must not move while a loop uses them.
    return {[this] { return t; }, [this](MaintClock::duration d) { t += d; }};
  }
};

struct Fixture {
  ManualTime mt;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> kick = std::make_shared<std::atomic<bool>>(false);
  // Built from stop, kick and mt, so those must be declared before it: members are initialised in
  // declaration order.
  MaintenanceLoop loop{stop, kick, mt.get()};
  std::map<std::string, std::vector<double>> runs;  // step -> seconds since start

  void add(std::string name, std::optional<std::chrono::seconds> period, bool on_kick = false,
           std::function<bool()> also = {}, std::function<void()> body = {}) {
    // The time is recorded before the body runs, so a body that looks at runs already finds its
    // own run there. The kick test depends on this.
    loop.add_step({name, period, on_kick, std::move(also), [this, name, body](const MaintenanceTick& t) {
                     runs[name].push_back(std::chrono::duration<double>(t.now - loop.started_at()).count());
                     if (body) body();
                   }});
  }
  void ticks(int n) {
    // A failed ASSERT here leaves this helper, not the calling test.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(loop.tick());
  }
};

TEST(MaintenanceLoop, StepsRunOnTheirOwnTimers) {
  Fixture f;
  f.add("A", 8s);
  f.add("B", 30s, true);
  f.add("E", 20s);
  f.add("F", 60s);
  f.add("G", std::nullopt);
  // 244 ticks of 0.25 s make 61 s. A's last run is at 56 s because the next would be at 64 s. G
  // has no period and runs on each tick, first at 0.25 s because the sleep comes before the steps.
  // Quarter seconds are exact in a double, so comparing with == works.
  f.ticks(4 * 61);  // 61 s
  EXPECT_EQ(f.runs["A"], (std::vector<double>{8, 16, 24, 32, 40, 48, 56}));
  EXPECT_EQ(f.runs["B"], (std::vector<double>{30, 60}));
  EXPECT_EQ(f.runs["E"], (std::vector<double>{20, 40, 60}));
  EXPECT_EQ(f.runs["F"], (std::vector<double>{60}));
  EXPECT_EQ(f.runs["G"].size(), 244u);
  EXPECT_EQ(f.runs["G"].front(), 0.25);
}

TEST(MaintenanceLoop, KicksForceTheRefresh) {
  Fixture f;
  f.add("B", 30s, true, {}, [&] {
    // The kick has to be taken before the step runs. If the flag were cleared afterwards, this one
    // would be lost and the run at 1.75 s would not happen.
    if (f.runs["B"].size() == 2) f.kick->store(true);  // a kick while the second refresh runs
  });
  f.ticks(4);
  f.kick->store(true);
  f.kick->store(true);  // two kicks between two ticks: one refresh
  f.ticks(1);
  EXPECT_EQ(f.runs["B"], (std::vector<double>{1.25}));
  f.kick->store(true);
  f.ticks(3);
  EXPECT_EQ(f.runs["B"], (std::vector<double>{1.25, 1.5, 1.75}));
  // The last kicked run was at 1.75 s, so the 30 s timer is next due at 31.75 s, within the 32 s
  // reached here.
  f.ticks(4 * 30);
  ASSERT_EQ(f.runs["B"].size(), 4u);
  EXPECT_EQ(f.runs["B"][3], 31.75);  // the timer restarted with the last kicked refresh
}

TEST(MaintenanceLoop, HelloCountdownThenTimer) {
  Fixture f;
  std::atomic<uint32_t> countdown{3};
  f.add("D", 20s, false, [&] { return take_countdown(countdown); });
  // The countdown of 3 forces a run on each of the first three ticks. These runs also restart the
  // timer, so the next is at 0.75 + 20 = 20.75 s. The counter must then stay at 0, since an
  // unsigned step below it would wrap and force runs without end.
  f.ticks(4 * 21);
  EXPECT_EQ(f.runs["D"], (std::vector<double>{0.25, 0.5, 0.75, 20.75}));
  EXPECT_EQ(countdown.load(), 0u);
}

TEST(MaintenanceLoop, StopIsSeenBetweenTicksNeverInsideOne) {
  Fixture f;
  f.add("first", std::nullopt, false, {}, [&] { f.stop->store(true); });
  f.add("second", std::nullopt);
  EXPECT_TRUE(f.loop.tick());
  EXPECT_EQ(f.runs["second"].size(), 1u);  // the tick that saw the stop set still finished
  auto before = f.mt.t;
  // The stop flag is looked at before sleeping, so this tick returns false with the clock unmoved.
  EXPECT_FALSE(f.loop.tick());
  EXPECT_EQ(f.mt.t, before);  // no sleep, no step
  f.loop.run();               // returns at once
  EXPECT_EQ(f.runs["first"].size(), 1u);
}

// Stands in for the state type that the watchdog template takes, with the fields this test sets
// and checks.
struct FakeExitState {
  std::optional<uint32_t> vpn_consume_vid;
  std::optional<MaintInstant> vpn_verified_at;
  bool vpn_routes_applied = false;
  std::string vpn_exit_endpoint;
};

TEST(ExitWatchdog, TwoFailedProbesInARowTearDownOnce) {
  Guarded<FakeExitState> state(FakeExitState{7u, std::nullopt, true, "198.18.0.9"});
  std::vector<bool> answers;
  std::vector<std::string> calls;
  std::function<void()> during_probe;
  // All callbacks write to one list, so the order between probes, the log line and the two
  // teardown calls can be compared.
  ExitWatchdog<FakeExitState> wd(state, {[&](uint32_t vid) {
                                           calls.push_back("probe " + std::to_string(vid));
                                           if (during_probe) during_probe();
                                           // Each probe uses up one queued answer, so a run that
                                           // probes needs one ready: front() on an empty vector is
                                           // undefined.
                                           bool a = answers.front();
                                           answers.erase(answers.begin());
                                           return a;
                                         },
                                         [&](const std::string& ep) { calls.push_back("off " + ep); },
                                         [&] { calls.push_back("off6"); },
                                         [&](std::string_view l) { calls.push_back(std::string(l)); }});
  const MaintInstant t(100s);

  answers = {false, true};  // one failure is tolerated
  wd.run(t);
  EXPECT_EQ(wd.strikes(), 1);
  // A good answer resets the strikes and stores the time, so failures must follow each other
  // directly to add up to two.
  wd.run(t + 8s);
  EXPECT_EQ(wd.strikes(), 0);
  EXPECT_EQ(state.get().vpn_verified_at, t + 8s);
  EXPECT_TRUE(state.get().vpn_consume_vid);

  calls.clear();
  answers = {false, false};
  wd.run(t + 16s);
  wd.run(t + 24s);
  // The second failure writes the line first and then tears down the IPv4 and IPv6 parts, once
  // each.
  EXPECT_EQ(calls, (std::vector<std::string>{"probe 7", "probe 7", kWatchdogTeardownLine, "off 198.18.0.9", "off6"}));
  EXPECT_FALSE(state.get().vpn_consume_vid);
  EXPECT_FALSE(state.get().vpn_verified_at);
  EXPECT_FALSE(state.get().vpn_routes_applied);
  calls.clear();
  wd.run(t + 32s);  // no exit any more: nothing
  EXPECT_TRUE(calls.empty());

  // An exit switched while the probe runs is left alone by that probe's result.
  state.with([](FakeExitState& st) {
    st.vpn_consume_vid = 7;
    st.vpn_routes_applied = true;
  });
  answers = {false, false};
  wd.run(t + 40s);
  // The first failure was counted for exit 7. During the second probe the exit becomes 9, so that
  // failure no longer concerns the current exit and the teardown is skipped.
  during_probe = [&] { state.with([](FakeExitState& st) { st.vpn_consume_vid = 9; }); };
  wd.run(t + 48s);
  EXPECT_EQ(state.get().vpn_consume_vid, 9u);
  EXPECT_TRUE(state.get().vpn_routes_applied);
}

TEST(StunRefresh, AsksIpv4AddressesAndRemembersThemOnce) {
  struct A {
    std::string text;
    bool v4;
    // Compares the text alone, which is what makes an address asked twice count as the same one.
    bool operator==(const A& o) const { return text == o.text; }
  };
  // Covers a name with both families, one with IPv6 alone and one that resolves to nothing, which
  // is passed over without stopping the refresh.
  std::map<std::string, std::vector<A>> dns = {
      {"stun1:19302", {{"198.18.5.1:19302", true}, {"[64:ff9b::1]:19302", false}}},
      {"stun2:3478", {{"[2001:db8::5]:3478", false}}},
      {"gone:3478", {}},
  };
  std::vector<std::string> sent;
  StunRefreshOps<A> ops{[&](const std::string& s) { return dns[s]; }, [](const A& a) { return a.v4; },
                        [&](const A& a) { sent.push_back(a.text); }, [](const A& a) { return a; }, false};
  Guarded<std::vector<A>> sent_to;
  const std::vector<std::string> servers = {"stun1:19302", "gone:3478", "stun2:3478"};
  stun_refresh(servers, ops, sent_to);
  EXPECT_EQ(sent, (std::vector<std::string>{"198.18.5.1:19302"}));
  ops.nat64_active = true;  // names without IPv4 are asked over IPv6
  // stun1 has an IPv4 address, so its IPv6 one stays unused even now. It is asked a second time
  // but remembered once, which leaves two entries in sent_to after three sends.
  stun_refresh(servers, ops, sent_to);
  EXPECT_EQ(sent, (std::vector<std::string>{"198.18.5.1:19302", "198.18.5.1:19302", "[2001:db8::5]:3478"}));
  ASSERT_EQ(sent_to.get().size(), 2u);
  EXPECT_EQ(sent_to.get()[1].text, "[2001:db8::5]:3478");
}

TEST(MaintenanceHelpers, ThrottleAndRefusedLine) {
  const MaintInstant t(500s);
  LogThrottle unset(600s);
  EXPECT_TRUE(unset.allow(t));
  // A refused call does not restart the interval: the 600 s still count from t, so the next call
  // is allowed.
  EXPECT_FALSE(unset.allow(t + 599s));
  EXPECT_TRUE(unset.allow(t + 600s));
  LogThrottle primed(30s, t - 60s);  // starts in the past: the first occurrence logs
  EXPECT_TRUE(primed.allow(t));
  // A count of zero yields no line at all, so a quiet period leaves nothing to log.
  EXPECT_FALSE(refused_forward_line(0));
  EXPECT_EQ(*refused_forward_line(3), "data_plane: relay dropped 3 SEND(s) for pairs outside the allowlist");
}

}  // namespace
}  // namespace torvane::quenlet
