/*
 * Chooses, pass by pass, between a UDP relay and TLS on TCP 443, and has the choice installed.
 * RelayTransportStep::run drains events, reads the pool and inputs, drops old skip entries and
 * hands the rest to relay_transport_decide, which updates the control state and returns one
 * decision. That state outlives the pass: its timers and back-offs decide when a later pass may
 * change transport. The mode is changed by three helpers, which also reset the timers that the new
 * mode is judged by. Each pass works with a single `now`, so its comparisons agree with one
 * another.
 */
#include "quenlet/src/wireguard/relay/relay_transport.h"

#include <algorithm>
#include <charconv>

namespace torvane::quenlet {

using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

// Truncates: 119.9 s counts as 119, so a skip entry lasts until a full 120 s have passed.
long whole_secs(RtInstant since, RtInstant now) {
  return long(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

bool not_before_ok(const RelayTransportControl& c, RtInstant now) { return !c.not_before || now >= *c.not_before; }

// Tests presence, not age, so expired entries must be dropped with expire_skipped_relays before
// deciding.
bool is_skipped(const RelayTransportControl& c, uint64_t h) {
  return std::any_of(c.skipped_relays.begin(), c.skipped_relays.end(), [&](const auto& e) { return e.first == h; });
}

// Enters 443 without a UDP answer. The fallback flag makes leave_tcp443 hold on until
// probe_back_at, and gives the next UDP try 40 s instead of udp_try_window.
void switch_fallback(RelayTransportControl& c, RtInstant now) {
  c.fallback = true;
  c.mode = RelayTransport::Tcp443;
  c.relay_answered = false;
  c.relay_since = now;
  c.relay_window = 5s;
  c.disconnected_since.reset();
  c.probe_back_at = now + c.probe_backoff;
}

// Enters 443 after a UDP relay that had answered died. The caller must already have cleared
// relay_answered, or leave_tcp443 would not apply the 5 s window.
void switch_after_death(RelayTransportControl& c, RtInstant now) {
  c.fallback = false;
  c.mode = RelayTransport::Tcp443;
  c.relay_since = now;
  c.relay_window = 5s;
  c.disconnected_since.reset();
  c.probe_back_at.reset();
}

// With tried_relay cleared, the next decision treats its UDP relay as a new try and restarts the
// window. The fallback flag is left alone, as try_tcp443 reads it to pick the wait.
void return_to_udp(RelayTransportControl& c, RtInstant now) {
  c.mode = RelayTransport::Udp;
  c.relay_answered = false;
  c.relay_since.reset();
  c.disconnected_since.reset();
  c.tried_relay.reset();
  c.tried_since = now;
}

// Rotation restarts tried_since, so 443 gets its turn once no unskipped UDP relay is left. With
// relays A and B and no answers: A is tried at 0 s, B at 5 s, and at 10 s A is still skipped, so
// B's expired window leads to 443.
void try_tcp443(RelayTransportControl& c, RtInstant now) {
  if (c.mode != RelayTransport::Udp || c.relay_answered || !c.tried_since) return;
  Ms wait = c.fallback ? Ms(40s) : c.udp_try_window;
  if (now - *c.tried_since < wait) return;
  if (!c.relay_peers_present || !c.has_443_candidate || !not_before_ok(c, now)) return;
  switch_fallback(c, now);
}

// Without fallback, a failing 443 relay is left at once and not_before bars 443 for 15 s, then 30,
// 60 and so on up to 300. With fallback, leaving also needs probe_back_at to have passed, and a
// relay that works is kept; those waits run 60, 120, 240, 300 s.
void leave_tcp443(RelayTransportControl& c, RtInstant now, bool relay_up) {
  bool failing = false;
  if (!c.relay_answered) {
    failing = c.relay_since && now - *c.relay_since >= c.relay_window;
  } else if (!relay_up) {
    // The 20 s count from the first pass that sees the relay down; one pass with it up starts them
    // afresh.
    if (!c.disconnected_since) c.disconnected_since = now;
    failing = now - *c.disconnected_since >= 20s;
  } else {
    c.disconnected_since.reset();
  }
  if (!c.fallback) {
    if (!failing) return;
    return_to_udp(c, now);
    c.not_before = now + c.return_backoff;
    c.return_backoff = std::min(c.return_backoff * 2, Ms(300s));
    return;
  }
  // Unset when 443 was entered after a death and UDP was later found blocked, so the wait starts
  // here.
  if (!c.probe_back_at) c.probe_back_at = now + c.probe_backoff;
  if (failing && now >= *c.probe_back_at) {
    return_to_udp(c, now);
    c.probe_back_at.reset();
    c.probe_backoff = std::min(c.probe_backoff * 2, Ms(300s));
    // Gives every UDP relay a fresh chance in the probe.
    c.skipped_relays.clear();
  }
}

}  // namespace

const char* relay_transport_name(RelayTransport t) { return t == RelayTransport::Udp ? "Udp" : "Tcp443"; }

uint64_t relay_address_hash(const SocketAddr& a) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned type keeps a byte above 127 from sign-extending into the upper bits of the hash.
  for (unsigned char ch : a.to_string()) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

// "[::1]:443" gives host "[::1]" with its brackets. Port "70000" parses but fails the range test,
// while a number too big for 32 bits already fails in from_chars.
std::optional<std::pair<std::string, uint16_t>> split_relay_host_port(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view port = address.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
  return std::pair{std::string(address.substr(0, colon)), uint16_t(v)};
}

size_t expire_skipped_relays(RelayTransportControl& c, RtInstant now) {
  std::erase_if(c.skipped_relays, [&](const auto& e) { return whole_secs(e.second, now) >= 120; });
  return c.skipped_relays.size();
}

RelayDecision relay_transport_decide(RelayTransportControl& c, const std::vector<RelayPoolEntry>& pool,
                                     const RelayDecideInput& in) {
  const RtInstant now = in.now;
  struct Udp {
    SocketAddr addr;
    uint64_t hash;
  };
  std::vector<Udp> udp;
  for (const auto& e : pool)
    if (e.transport == 0)
      if (auto a = SocketAddr::parse(e.address)) udp.push_back({*a, relay_address_hash(*a)});

  // 1. The UDP candidate: the current relay, else the first not skipped, else the first.
  std::optional<Udp> chosen;
  // The current relay is kept even when skipped, but only while the pool still lists it.
  if (in.current_udp)
    for (const auto& u : udp)
      if (u.addr == *in.current_udp) {
        chosen = u;
        break;
      }
  if (!chosen)
    for (const auto& u : udp)
      if (!is_skipped(c, u.hash)) {
        chosen = u;
        break;
      }
  // With every relay skipped the first is used again, so skipping never leaves UDP without a
  // candidate.
  if (!chosen && !udp.empty()) chosen = udp.front();

  // 2. The TCP 443 candidate.
  std::optional<RelayDecision> tcp;
  for (const auto& e : pool) {
    if (e.transport != 1 || e.cert_fp.empty()) continue;
    if (auto hp = split_relay_host_port(e.address)) {
      tcp.emplace();
      tcp->kind = RelayDecision::Kind::UseTcp443;
      tcp->host = hp->first;
      tcp->port = hp->second;
      tcp->cert_fp = e.cert_fp;
      break;
    }
  }
  // Stored before step 4 because the later steps and try_tcp443 read these from the control state.
  c.has_443_candidate = tcp.has_value();
  c.relay_peers_present = in.relay_peers_present;

  // 3. A new UDP try.
  if (chosen && c.mode == RelayTransport::Udp && c.tried_relay != chosen->hash) {
    c.tried_relay = chosen->hash;
    c.tried_since = now;
    c.relay_answered = false;
  }

  // 4. UDP looks blocked.
  if (in.udp_blocked) {
    if (c.mode == RelayTransport::Tcp443)
      c.fallback = true;
    else if (!c.relay_answered && !c.fallback && c.has_443_candidate && not_before_ok(c, now))
      switch_fallback(c, now);
  }

  // 5. Events in order.
  for (uint8_t ev : in.events) {
    if (ev == 0) {
      c.relay_answered = true;
      c.disconnected_since.reset();
      if (c.mode == RelayTransport::Udp) {
        c.fallback = false;
        c.probe_backoff = 60s;
      }
    } else if (c.relay_answered) {
      // A death counts only after an answer, so repeated reports do not keep restarting the
      // timers.
      c.relay_answered = false;
      if (c.mode == RelayTransport::Tcp443) {
        c.relay_since = now;
        // A 443 relay that had worked gets 60 s to answer again, not the 5 s of a first try.
        c.relay_window = 60s;
        c.disconnected_since.reset();
      } else if (c.relay_peers_present && c.has_443_candidate && not_before_ok(c, now)) {
        switch_after_death(c, now);
      } else {
        // With no switch to 443 possible, the UDP relay gets a new window before rotation.
        c.tried_since = now;
      }
    }
  }

  if (chosen) {
    // 6.1 Rotation to the next unskipped UDP relay.
    if (c.mode == RelayTransport::Udp && !c.relay_answered && c.relay_peers_present && c.tried_relay && c.tried_since &&
        whole_secs(*c.tried_since, now) >= 5) {
      // Moves one relay per pass. The old entry is erased first so that a hash is listed once,
      // with its newest time.
      for (const auto& u : udp) {
        if (u.addr == chosen->addr || is_skipped(c, u.hash)) continue;
        uint64_t old = *c.tried_relay;
        std::erase_if(c.skipped_relays, [&](const auto& e) { return e.first == old; });
        c.skipped_relays.emplace_back(old, now);
        c.tried_relay = u.hash;
        c.tried_since = now;
        c.relay_answered = false;
        chosen = u;
        break;
      }
    }
    if (c.mode == RelayTransport::Tcp443)
      leave_tcp443(c, now, in.relay_up);
    else
      try_tcp443(c, now);
  } else if (c.mode == RelayTransport::Tcp443) {
    leave_tcp443(c, now, in.relay_up);
  } else if (!c.relay_answered && !c.fallback && c.has_443_candidate && not_before_ok(c, now)) {
    // No UDP entry means no window to wait out, and relay peers are not required either.
    switch_fallback(c, now);
  }

  RelayDecision d;
  d.kind = RelayDecision::Kind::NoUsable;
  // In 443 mode a pool without a pinned 443 entry yields NoUsable even if a UDP relay exists,
  // until leave_tcp443 changes the mode.
  if (c.mode == RelayTransport::Tcp443) return tcp ? *tcp : d;
  if (!chosen) return d;
  d.kind = RelayDecision::Kind::UseUdp;
  d.udp = chosen->addr;
  return d;
}

void RelayTransportStep::run(RtInstant now) {
  // Only drain_events and log may be unset; the other callbacks are called unchecked. Events are
  // drained before the pool test, so those arriving with an empty pool are dropped.
  std::vector<uint8_t> events = ops_.drain_events ? ops_.drain_events() : std::vector<uint8_t>{};
  std::vector<RelayPoolEntry> pool = ops_.candidates();
  if (pool.empty()) return;
  Inputs in = ops_.inputs(now);
  size_t skipped = expire_skipped_relays(ctl_, now);
  RelayTransport before = ctl_.mode;
  // The braces follow the field order of RelayDecideInput; swapping two of the bools would still
  // compile.
  RelayDecision d = relay_transport_decide(ctl_, pool,
                                           {now, in.relay_up, in.udp_blocked, in.relay_peers_present, events,
                                            in.current_udp});
  if (ctl_.mode != before) {
    line(std::string("data_plane: relay transport ") + relay_transport_name(before) + " → " +
         relay_transport_name(ctl_.mode) + " (udp_blocked=" + (in.udp_blocked ? "true" : "false") +
         ", relay_peers_present=" + (in.relay_peers_present ? "true" : "false") + ")");
    established_logged_ = false;
  }
  // The same `now` expires nothing further, so a higher count means the decision skipped a relay.
  if (expire_skipped_relays(ctl_, now) > skipped)
    line("data_plane: UDP relay " + (in.current_udp ? in.current_udp->to_string() : std::string("?")) +
         " answered no handshake in its window — skipped for 120s");
  if (!established_logged_ && std::find(events.begin(), events.end(), 0) != events.end()) {
    line(std::string("data_plane: relay handshake established over ") + relay_transport_name(ctl_.mode) + " " +
         (in.current_udp ? in.current_udp->to_string() : std::string()));
    established_logged_ = true;
  }
  switch (d.kind) {
    case RelayDecision::Kind::UseUdp:
      if (ops_.install_udp(d.udp)) {
        line("data_plane: relay via UDP " + d.udp.to_string() + " (was " +
             (in.current_udp ? in.current_udp->to_string() : std::string("none/443")) + ")");
        established_logged_ = false;
      }
      break;
    case RelayDecision::Kind::UseTcp443:
      // Runs on every pass that picks 443, not just on a switch; the throttle is consulted only on
      // failure.
      if (auto st = ops_.start_tcp(d.host, d.port, d.cert_fp); !st && connect_fail_.allow(now))
        line("data_plane: 443 relay connect failed: " + st.error());
      break;
    case RelayDecision::Kind::NoUsable:
      if (no_candidate_.allow(now)) line(kNoUsableRelayLine);
      break;
    case RelayDecision::Kind::Nothing: break;
  }
}

}  // namespace torvane::quenlet
