// Relay transport selection on a manual clock: scenario runs of the maintenance step against a
// small simulated world (relays that answer or not, UDP blocked, peers that need a relay), and
// tables for the candidate rules.
#include "quenlet/src/wireguard/relay/relay_transport.h"

#include <gtest/gtest.h>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// These addresses serve as names only. The operations given to the step are simulated, so nothing
// is dialled.
const SocketAddr kA = *SocketAddr::parse("198.18.1.1:51820");
const SocketAddr kB = *SocketAddr::parse("198.18.1.2:51820");
const std::string kFp(64, 'a');

// An entry holds the address, the certificate fingerprint and a number that is 0 for UDP and 1 for
// TCP 443. Only the 443 entries need a fingerprint.
RelayPoolEntry udp_entry(const SocketAddr& a) { return {a.to_string(), "", 0}; }
RelayPoolEntry tcp_entry(std::string addr = "198.18.1.9:443", std::string fp = kFp) {
  return {std::move(addr), std::move(fp), 1};
}

// Joins the step under test to the simulated world. A test sets the pool and the flags and lets
// time run; each tick the step reads them through its operations, and what it installs changes the
// sessions here. The operations capture this, so a Sim must not be copied or moved.
struct Sim {
  RtInstant t0 = RtInstant(100000s);
  RtInstant t = t0;
  std::vector<RelayPoolEntry> pool;
  std::optional<SocketAddr> udp_session;
  bool tcp_session = false;
  bool tcp_connected = false;
  bool blocked = false;
  bool peers = true;
  std::vector<uint8_t> events;
  std::vector<std::pair<double, std::string>> lines;
  int tcp_starts = 0;
  // Which relays answer a handshake (an accepted relayed packet each tick while installed).
  std::function<bool(const Sim&)> answers = [](const Sim&) { return false; };
  RelayTransportStep step{ops()};

  RelayTransportStep::Ops ops() {
    RelayTransportStep::Ops o;
    // Takes the events and leaves the list empty, so each one reaches the step once.
    o.drain_events = [this] { return std::exchange(events, {}); };
    o.candidates = [this] { return pool; };
    o.inputs = [this](RtInstant) {
      // A UDP session counts as up as soon as it is installed, while a 443 session also needs
      // tcp_connected. Leaving that false simulates a 443 relay that never comes up.
      return RelayTransportStep::Inputs{udp_session.has_value() || (tcp_session && tcp_connected), blocked, peers,
                                        udp_session};
    };
    o.install_udp = [this](const SocketAddr& a) {
      // Installing the relay already in use changes nothing and returns false. Otherwise the new
      // session replaces any 443 session, so the two never exist together.
      if (udp_session == a) return false;
      udp_session = a;
      tcp_session = false;
      return true;
    };
    o.start_tcp = [this](const std::string&, uint16_t, const std::string&) -> Status {
      // Counts real starts only: asking again while a 443 session exists adds nothing.
      if (!tcp_session) ++tcp_starts;
      tcp_session = true;
      udp_session.reset();
      return {};
    };
    o.log = [this](std::string_view l) { lines.emplace_back(secs(), std::string(l)); };
    return o;
  }
  double secs() const { return std::chrono::duration<double>(t - t0).count(); }
  RelayTransport mode() const { return step.control().mode; }
  void tick() {
    // Time moves first, then the relay's answer is queued, and then the step runs, so an answer is
    // seen in the same tick. With steps of 250 ms, measured times can be off by about one tick.
    t += 250ms;
    if ((udp_session || tcp_session) && answers(*this)) events.push_back(0);
    step.run(t);
  }
  void run_for(std::chrono::milliseconds d) {
    auto until = t + d;
    while (t < until) tick();
  }
  // Seconds of every mode switch, in order.
  std::vector<double> switches() const {
    std::vector<double> out;
    for (const auto& [s, l] : lines)
      if (l.rfind("data_plane: relay transport ", 0) == 0) out.push_back(s);
    return out;
  }
  size_t count(const std::string& part) const {
    size_t n = 0;
    // The comparison adds 0 or 1, so this counts lines containing the text and not its
    // occurrences.
    for (const auto& l : lines) n += l.second.find(part) != std::string::npos;
    return n;
  }
};

TEST(RelayTransport, OneSilentUdpRelayFallsBackTo443AfterFiveSeconds) {
  Sim s;
  s.pool = {udp_entry(kA), tcp_entry()};
  s.run_for(10s);
  ASSERT_EQ(s.switches().size(), 1u);
  // The silent relay gets a window of 5 seconds. The half second on top allows for the tick in
  // which it was installed and the one that notices the end.
  EXPECT_GE(s.switches()[0], 5.0);
  EXPECT_LE(s.switches()[0], 5.5);
  EXPECT_EQ(s.mode(), RelayTransport::Tcp443);
  EXPECT_TRUE(s.step.control().fallback);
  EXPECT_EQ(s.tcp_starts, 1);
  EXPECT_EQ(s.count("skipped for"), 0u);  // no other candidate to rotate to
  EXPECT_EQ(s.count("data_plane: relay transport Udp → Tcp443 (udp_blocked=false, relay_peers_present=true)"), 1u);
  EXPECT_EQ(s.count("data_plane: relay via UDP 198.18.1.1:51820 (was none/443)"), 1u);
}

TEST(RelayTransport, TwoSilentUdpRelaysRotateThen443) {
  Sim s;
  s.pool = {udp_entry(kA), udp_entry(kB), tcp_entry()};
  s.run_for(5500ms);
  // Relay A's window has run out after about 5 seconds, and B takes over before 443 is considered.
  // B's own window ends within the next 5 seconds, and then no UDP candidate is left.
  EXPECT_EQ(s.udp_session, kB);
  EXPECT_EQ(s.count("data_plane: UDP relay 198.18.1.1:51820 answered no handshake in its window — skipped for 120s"),
            1u);
  EXPECT_EQ(s.mode(), RelayTransport::Udp);
  s.run_for(5s);
  EXPECT_EQ(s.mode(), RelayTransport::Tcp443);

  // Skip entries live 120 s.
  Sim e;
  e.pool = {udp_entry(kA), udp_entry(kB)};
  e.run_for(5500ms);
  ASSERT_EQ(e.step.control().skipped_relays.size(), 1u);
  // The second value of a skip entry is the time it was made. The loop stops at 119.75 seconds,
  // one tick short of the limit, and the two ticks after it cross 120.
  RtInstant skipped_at = e.step.control().skipped_relays[0].second;
  e.peers = false;  // nothing rotates any more
  while (e.t < skipped_at + 119750ms) e.tick();
  EXPECT_EQ(e.step.control().skipped_relays.size(), 1u);
  e.run_for(500ms);
  EXPECT_TRUE(e.step.control().skipped_relays.empty());
}

TEST(RelayTransport, AnsweringRelayStaysAndNoNeedNoSkips) {
  Sim s;
  s.pool = {udp_entry(kA), udp_entry(kB), tcp_entry()};
  s.answers = [](const Sim& w) { return w.udp_session == kA; };
  s.run_for(60s);
  EXPECT_EQ(s.udp_session, kA);
  EXPECT_EQ(s.mode(), RelayTransport::Udp);
  // The relay answers on each of the 240 ticks, but the line belongs to the first answer only.
  EXPECT_EQ(s.count("data_plane: relay handshake established over Udp 198.18.1.1:51820"), 1u);

  Sim idle;
  idle.pool = {udp_entry(kA), udp_entry(kB), tcp_entry()};
  // Without peers that need a relay, silence is no failure. Neither relay answers for 300 seconds,
  // and still nothing is skipped or switched.
  idle.peers = false;
  idle.run_for(300s);
  EXPECT_EQ(idle.udp_session, kA);
  EXPECT_TRUE(idle.switches().empty());
  EXPECT_EQ(idle.count("skipped"), 0u);
}

TEST(RelayTransport, CurrentRelayStaysChosenEvenWhenSkipped) {
  RelayTransportControl c;
  auto now = RtInstant(1000s);
  c.skipped_relays.emplace_back(relay_address_hash(kB), now);
  // The last input is the relay in use. B is on the skip list but stays because it is current;
  // with no current relay, the same list makes the choice fall on A.
  auto d = relay_transport_decide(c, {udp_entry(kA), udp_entry(kB)}, {now, true, false, false, {}, kB});
  ASSERT_EQ(d.kind, RelayDecision::Kind::UseUdp);
  EXPECT_EQ(d.udp, kB);
  d = relay_transport_decide(c, {udp_entry(kA), udp_entry(kB)}, {now, true, false, false, {}, std::nullopt});
  EXPECT_EQ(d.udp, kA);
}

TEST(RelayTransport, UdpBlockedFallbackProbesBackWithGrowingBackoff) {
  // A working 443 relay keeps the fallback.
  Sim s;
  s.pool = {udp_entry(kA), tcp_entry()};
  s.blocked = true;
  s.tcp_connected = true;
  s.answers = [](const Sim& w) { return w.tcp_session && w.tcp_connected; };
  s.run_for(200s);
  EXPECT_EQ(s.mode(), RelayTransport::Tcp443);
  EXPECT_EQ(s.switches().size(), 1u);
  EXPECT_EQ(s.count("(udp_blocked=true, relay_peers_present=true)"), 1u);

  // A 443 relay that never answers: UDP is probed again 60 s, 120 s, 240 s, 300 s after each
  // entry, and the next fallback waits 40 s of silence.
  Sim f;
  f.pool = {udp_entry(kA), tcp_entry()};
  f.blocked = true;
  // The waits add up to 880 seconds, and 2 more leave room for ticks. The first switch comes at
  // once, so the eight gaps make nine switches. Doubling 240 would give 480, which is capped at
  // 300.
  f.run_for(60s + 40s + 120s + 40s + 240s + 40s + 300s + 40s + 2s);
  auto sw = f.switches();
  ASSERT_EQ(sw.size(), 9u);
  EXPECT_LT(sw[0], 0.5);
  const double gaps[] = {60, 40, 120, 40, 240, 40, 300, 40};
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(sw[i + 1] - sw[i], gaps[i], 0.3) << i;
}

TEST(RelayTransport, PathDeathGoesTo443AndFailedPeriodsBackOff) {
  Sim s;
  s.pool = {udp_entry(kA), tcp_entry()};
  // The wait after each failed 443 period doubles from 15 seconds and is capped at 300. UDP
  // answers in between, but that does not bring the wait back to 15.
  const double expected[] = {15, 30, 60, 120, 240, 300, 300};
  for (double wait : expected) {
    s.answers = [](const Sim& w) { return w.udp_session.has_value(); };
    s.run_for(2s);
    // The relay must have answered before it dies. That separates a path death from a relay that
    // was silent from the start, which sets fallback, checked as false below.
    ASSERT_TRUE(s.step.control().relay_answered);
    // The UDP relay dies and the 443 relay never answers: back to UDP after 5 s.
    s.answers = [](const Sim&) { return false; };
    // Event 1 reports the death of the path, while event 0, queued by tick(), is an accepted
    // packet.
    s.events.push_back(1);
    s.tick();
    ASSERT_EQ(s.mode(), RelayTransport::Tcp443);
    EXPECT_FALSE(s.step.control().fallback);
    RtInstant entered = s.t;
    while (s.mode() == RelayTransport::Tcp443) s.tick();
    EXPECT_NEAR(std::chrono::duration<double>(s.t - entered).count(), 5, 0.3);
    ASSERT_TRUE(s.step.control().not_before);
    EXPECT_NEAR(std::chrono::duration<double>(*s.step.control().not_before - s.t).count(), wait, 0.01);
    // A death before not_before keeps UDP.
    s.answers = [](const Sim& w) { return w.udp_session.has_value(); };
    s.run_for(1s);
    s.events.push_back(1);
    s.tick();
    EXPECT_EQ(s.mode(), RelayTransport::Udp);
    // Runs past not_before, so that the death in the next round is acted on again.
    s.run_for(std::chrono::milliseconds(int64_t(wait * 1000)));
  }
}

TEST(RelayTransport, CandidateRulesAndEmptyPool) {
  struct Case {
    std::string address, fp;
    bool usable;
  };
  // A usable 443 entry needs a non-empty host, an all-digit port of at most 65535 and a
  // fingerprint.
  const Case cases[] = {
      {"relay.example:443", kFp, true},    {"[fd00::1]:443", kFp, true},  // several colons: the last one splits
      {"relay.example", kFp, false},       {":443", kFp, false},
      {"relay.example:65536", kFp, false}, {"relay.example:44a", kFp, false},
      {"relay.example:443", "", false},
  };
  for (const auto& c : cases) {
    // A new control for each case keeps one decision from influencing the next.
    RelayTransportControl ctl;
    auto d = relay_transport_decide(ctl, {tcp_entry(c.address, c.fp)}, {RtInstant(1000s), false, false, true, {}, {}});
    EXPECT_EQ(d.kind, c.usable ? RelayDecision::Kind::UseTcp443 : RelayDecision::Kind::NoUsable) << c.address;
  }
  auto hp = split_relay_host_port("[fd00::1]:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "[fd00::1]");
  EXPECT_EQ(hp->second, 443);

  // A pool of only unusable entries logs the line at most once per 30 s.
  Sim bad;
  bad.pool = {RelayPoolEntry{"not-an-address", "", 0}};
  // At one line per 30 seconds, 61 seconds give lines at about 0, 30 and 60, so three.
  bad.run_for(61s);
  EXPECT_EQ(bad.count("relay pool has no usable candidate"), 3u);

  // An empty pool leaves the session alone.
  Sim s;
  s.pool = {udp_entry(kA)};
  s.run_for(1s);
  s.pool.clear();
  // Much longer than the 5 second window, and the relay never answers, yet with no candidates the
  // session must stay.
  s.run_for(30s);
  EXPECT_EQ(s.udp_session, kA);
}

}  // namespace
}  // namespace torvane::quenlet
