#pragma once
// Per-peer liveness supervision, one pass per maintenance tick with the peer table locked:
// path-change lines, 60 s one-way diagnostics, re-racing a silent path, declaring it dropped,
// the session timers, resending stored initiations, rebuilding sessions that never confirm a
// path, and probing pathless peers.
//
// The pass works on any peer record with the peer-entry field names (`current_endpoint`,
// `relayed`, `last_rx_at`, `counters`, ...) and does everything that touches sessions and
// sockets through an operations object:
//
//   std::optional<D> initiation(Peer&)              build a handshake initiation
//   std::optional<D> update_timers(Peer&)           the session's timer output
//   void send_to_candidates(Peer&, const D&, bool alive)   every candidate, then the relays
//   void send_on_path(Peer&, const D&, bool alive)  to current_endpoint on its socket (every
//                                                   candidate when there is none)
//   void send_punched(Peer&, const D&)              on punched_socket to current_endpoint
//   void store_pending(Peer&, const D&, Instant)    keep for two resends
//   std::optional<D> take_pending(Peer&, Instant)
//   uint32_t next_session_index()
//   void rebuild_session(Peer&, uint32_t index)     a new session with that index
//   void hard_nat_gate(Peer&)                       after each probe of a pathless peer
//   std::string endpoint_text(const Endpoint&)
//   void log(std::string)
//
// D is any byte container with empty() and operator[].
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace torvane::quenlet {

using LiveClock = std::chrono::steady_clock;
using LiveInstant = LiveClock::time_point;

inline constexpr auto kFreshWindow = std::chrono::seconds(20);  // re-race from here
inline constexpr auto kDropAfter = std::chrono::seconds(35);
inline constexpr auto kReRaceSpacing = std::chrono::seconds(5);
inline constexpr auto kProbeEvery = std::chrono::seconds(10);
inline constexpr auto kAliveWithin = std::chrono::seconds(60);
inline constexpr auto kDiagWindow = std::chrono::seconds(60);
inline constexpr auto kRelayPathDeadAfter = std::chrono::seconds(60);

// Whole seconds of a duration, 0 for a negative one.
uint64_t whole_secs(LiveClock::duration d);

// "never", or "{}s ago".
std::string age_text(const std::optional<LiveInstant>& t, LiveInstant now);

template <class C>
std::string counters_text(const C& c) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  return "rx data " + n(c.rx_data) + " ka " + n(c.rx_keepalive) + " hs-init " + n(c.rx_hs_init) + " hs-resp " +
         n(c.rx_hs_resp) + " cookie " + n(c.rx_cookie) + " off-path " + n(c.rx_off_path) + " relay " + n(c.rx_relay) +
         "; tx data " + n(c.tx_data) + " hs-init " + n(c.tx_hs_init);
}

// How much a counter grew since the window's copy (0 when the copy is larger).
inline uint64_t grew(uint64_t now_v, uint64_t then_v) { return now_v > then_v ? now_v - then_v : 0; }

template <class C>
bool cookie_only_test(const C& start, const C& now) {
  return grew(now.tx_hs_init, start.tx_hs_init) > 2 && grew(now.rx_cookie, start.rx_cookie) > 2 &&
         !grew(now.rx_hs_resp, start.rx_hs_resp) && !grew(now.rx_data, start.rx_data) &&
         !grew(now.rx_keepalive, start.rx_keepalive) && !grew(now.rx_relay, start.rx_relay);
}

// 90 s doubled per streak step, three steps at most, capped at 600 s.
std::chrono::seconds rebuild_backoff(uint32_t streak);

bool relay_path_dead(bool any_relayed, const std::optional<LiveInstant>& latest, LiveInstant now);

template <class Peer>
bool peer_alive(const Peer& p, LiveInstant now) {
  return p.live || (p.last_rx_at && now - *p.last_rx_at < kAliveWithin);
}

// The path of a peer: direct with its endpoint, through the relay, or none.
template <class Endpoint>
struct PeerPath {
  enum Kind { Direct, Relay, None } kind = None;
  Endpoint endpoint{};
  bool operator==(const PeerPath& o) const { return kind == o.kind && (kind != Direct || endpoint == o.endpoint); }
};

// What a tick knows about the relay before the pass.
struct LivenessTick {
  LiveInstant now;
  bool relay_session_exists = false;
  bool relay_generation_changed = false;  // while a relay session exists
};

// Peers reached through the relay in this pass, for the relay-path check.
struct RelayAccount {
  uint32_t relayed_peers = 0;
  std::optional<LiveInstant> latest_rx;
};

inline constexpr const char* kRelayPathDeadLine =
    "data_plane: relay session path dead — all relay peers silent (trigger 2)";

namespace liveness_detail {

template <class D>
bool is_initiation(const D& d) {
  return !d.empty() && static_cast<uint8_t>(d[0]) == 1;
}

template <class Endpoint, class Ops>
std::string path_text(const PeerPath<Endpoint>& p, Ops& ops) {
  switch (p.kind) {
    case PeerPath<Endpoint>::Direct: return "direct " + ops.endpoint_text(p.endpoint);
    case PeerPath<Endpoint>::Relay: return "relay";
    default: return "none";
  }
}

// A table's value, or what it points to when the table holds pointers.
template <class V>
auto& entry_of(V& v) {
  if constexpr (requires {
                  *v;
                  v.get();
                })
    return *v;
  else
    return v;
}

template <class Peer>
void forget_punched_and_burst(Peer& p) {
  p.punched_socket = {};
  p.punched_address.reset();
  p.burst_attempts = 0;
  p.last_burst_at.reset();
}

// Builds an initiation and sends it to every candidate; counts it. Returns it when sent.
template <class Peer, class Ops>
auto send_initiation(Peer& p, Ops& ops, LiveInstant now) {
  auto d = ops.initiation(p);
  if (d) {
    if (is_initiation(*d)) ++p.counters.tx_hs_init;
    ops.send_to_candidates(p, *d, peer_alive(p, now));
  }
  return d;
}

template <class Peer, class Ops>
void send_and_store_initiation(Peer& p, Ops& ops, LiveInstant now) {
  if (auto d = send_initiation(p, ops, now)) ops.store_pending(p, *d, now);
}

}  // namespace liveness_detail

// One peer's part of the pass.
template <class Peer, class Ops>
void supervise_peer(Peer& p, Ops& ops, const LivenessTick& tick, RelayAccount& acct) {
  using namespace liveness_detail;
  using Endpoint = std::remove_cvref_t<decltype(*p.current_endpoint)>;
  using Path = PeerPath<Endpoint>;
  const LiveInstant now = tick.now;
  const std::string vid = std::to_string(p.virtual_id);

  // 1. Path label.
  Path cur;
  if (p.current_endpoint) {
    cur = Path{Path::Direct, *p.current_endpoint};
    p.relayed = false;
  } else if (p.relayed) {
    cur.kind = Path::Relay;
  }
  if (!p.logged_path && cur.kind == Path::None) {
    p.logged_path = cur;
  } else if (!p.logged_path || !(*p.logged_path == cur)) {
    std::string old = p.logged_path ? path_text(*p.logged_path, ops) : std::string("new");
    ops.log("data_plane: peer " + vid + " path " + old + " → " + path_text(cur, ops) + " (direct recv " +
            age_text(p.last_direct_rx_at, now) + ", relay recv " + age_text(p.last_relay_rx_at, now) + ") [" +
            counters_text(p.counters) + "]");
    p.logged_path = cur;
  }

  // 2. Diagnostic window.
  if (!p.window_start) {
    p.window_counters = p.counters;
    p.window_start = now;
  } else if (now - *p.window_start >= kDiagWindow) {
    const auto& w = p.window_counters;
    const std::remove_cvref_t<decltype(w)> c = p.counters;  // one reading of counters that may move
    const std::string secs = std::to_string(whole_secs(kDiagWindow));
    if (cookie_only_test(w, c)) {
      ops.log("data_plane: peer " + vid + " answers our initiations with cookie replies only for " + secs +
              "s — its device is rate limiting, no session [" + counters_text(c) + "]");
    }
    if (p.current_endpoint && grew(c.tx_data, w.tx_data) >= 3 && !grew(c.rx_data, w.rx_data)) {
      const char* why = grew(c.rx_keepalive, w.rx_keepalive)
                            ? "keepalives still arrive: session up both ways, loss is inside the peer"
                        : grew(c.rx_hs_init, w.rx_hs_init) >= 3
                            ? "peer keeps re-initiating, no keepalives: our packets are not reaching it (one-way)"
                            : "nothing but silence or stray handshakes: undetermined";
      ops.log("data_plane: peer " + vid + " confirmed " + ops.endpoint_text(*p.current_endpoint) +
              " but no data back in " + secs + "s — " + why + " [" + counters_text(c) + "]");
    }
    p.window_counters = p.counters;
    p.window_start = now;
  }

  // 3. Relay accounting.
  if (p.relayed) {
    ++acct.relayed_peers;
    if (p.last_rx_at && (!acct.latest_rx || *p.last_rx_at > *acct.latest_rx)) acct.latest_rx = p.last_rx_at;
  }

  // 4. Silence of a direct path.
  if (p.current_endpoint) {
    const bool heard = p.last_rx_at.has_value();
    const auto silence = heard ? now - *p.last_rx_at : LiveClock::duration::max();
    const uint64_t silent_secs = heard ? whole_secs(silence) : std::numeric_limits<uint64_t>::max();
    if (silence >= kDropAfter) {
      ops.log("data_plane: peer " + vid + " confirmed DROPPED — silent " + std::to_string(silent_secs) +
              "s, handshake probes unanswered (direct recv " + age_text(p.last_direct_rx_at, now) + ", relay recv " +
              age_text(p.last_relay_rx_at, now) + ") [" + counters_text(p.counters) + "]");
      p.current_endpoint.reset();
      forget_punched_and_burst(p);
      p.last_initiation_at = now;
      send_and_store_initiation(p, ops, now);
    } else if (silence >= kFreshWindow && now - p.last_initiation_at >= kReRaceSpacing) {
      p.last_initiation_at = now;
      ops.log("data_plane: peer " + vid + " silent " + std::to_string(silent_secs) +
              "s — re-racing all candidates (holding " + ops.endpoint_text(*p.current_endpoint) + "; direct recv " +
              age_text(p.last_direct_rx_at, now) + ", relay recv " + age_text(p.last_relay_rx_at, now) + ") [" +
              counters_text(p.counters) + "]");
      if (auto d = send_initiation(p, ops, now); d && p.punched_address && *p.punched_address == *p.current_endpoint) {
        ops.send_punched(p, *d);
      }
    }
  }

  // 5. Session timers (keepalives, handshake retries).
  if (auto d = ops.update_timers(p)) {
    if (is_initiation(*d)) ++p.counters.tx_hs_init;
    ops.send_on_path(p, *d, peer_alive(p, now));
  }

  // 6. Stored initiation.
  if (auto d = ops.take_pending(p, now)) ops.send_to_candidates(p, *d, peer_alive(p, now));

  // 7. Rebuild a session that never confirms a path.
  if (!p.current_endpoint && !p.endpoints.empty() && now - p.session_since >= rebuild_backoff(p.rebuild_streak)) {
    const uint32_t index = ops.next_session_index();
    if (p.rebuild_streak != std::numeric_limits<decltype(p.rebuild_streak)>::max()) ++p.rebuild_streak;
    ops.log("data_plane: peer " + vid + " unconfirmed " + std::to_string(whole_secs(now - p.session_since)) +
            "s — rebuilding session (index " + std::to_string(index) + ", streak " + std::to_string(p.rebuild_streak) +
            ", next in " + std::to_string(rebuild_backoff(p.rebuild_streak).count()) + "s)");
    ops.rebuild_session(p, index);
    p.session_since = now;
    forget_punched_and_burst(p);
    p.last_initiation_at = now;
    send_and_store_initiation(p, ops, now);
  }

  // 8. Probe a pathless peer.
  if (!p.current_endpoint) {
    const auto since = now - p.last_initiation_at;
    if (since >= kProbeEvery ||
        (tick.relay_generation_changed && tick.relay_session_exists && since >= std::chrono::seconds(1))) {
      p.last_initiation_at = now;
      send_and_store_initiation(p, ops, now);
      ops.hard_nat_gate(p);
    }
  }
}

// The whole pass over a peer table (a map from virtual id to peer, or to a pointer to one).
template <class Table, class Ops>
RelayAccount supervise_peers(Table& peers, Ops& ops, const LivenessTick& tick) {
  RelayAccount acct;
  for (auto& kv : peers) supervise_peer(liveness_detail::entry_of(kv.second), ops, tick, acct);
  return acct;
}

// The relay-path check after the pass: when every relayed peer has been silent for 60 s, the
// relayed flags are cleared and true is returned (the caller then logs kRelayPathDeadLine
// after releasing the peer lock and tells the relay selection).
template <class Table>
bool relay_path_check(Table& peers, const RelayAccount& acct, LiveInstant now) {
  if (!relay_path_dead(acct.relayed_peers > 0, acct.latest_rx, now)) return false;
  for (auto& kv : peers) liveness_detail::entry_of(kv.second).relayed = false;
  return true;
}

}  // namespace torvane::quenlet
