/*
 * Ops stands in for the side effects that code under test would have on a Peer: datagrams, gate
 * calls and log lines pile up in plain members for a test to read afterwards, and no socket is
 * touched. Its operations ignore the Peer they are given, except rebuild_session, which writes the
 * new index into it. Nothing is locked, so one thread at a time must use an Ops.
 */
#pragma once
// A peer record with the peer-entry field names and recording operations, for the liveness
// pass and the network-change tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlet/src/wireguard/liveness.h"

namespace torvane::quenlet::testing {

using Bytes = std::vector<uint8_t>;

struct Counters {
  uint64_t rx_data = 0, rx_keepalive = 0, rx_hs_init = 0, rx_hs_resp = 0, rx_other = 0, rx_cookie = 0, rx_off_path = 0,
           rx_relay = 0, tx_data = 0, tx_hs_init = 0;
};

// A peer record with the peer-entry field names.
struct Peer {
  uint32_t virtual_id = 7;
  std::vector<std::string> endpoints{"198.18.1.2:51820", "10.0.0.2:51820"};
  bool live = false;
  std::optional<std::string> current_endpoint;
  std::optional<std::string> punched_address;
  std::shared_ptr<int> punched_socket;
  bool relayed = false;
  std::optional<LiveInstant> last_rx_at, last_direct_rx_at, last_relay_rx_at;
  LiveInstant last_initiation_at;
  LiveInstant session_since;
  uint32_t burst_attempts = 0;
  std::optional<LiveInstant> last_burst_at;
  Counters counters;
  std::optional<PeerPath<std::string>> logged_path;
  std::optional<LiveInstant> window_start;
  Counters window_counters;
  uint32_t rebuild_streak = 0;
  int session = 1;  // index of the current session
};

struct Sent {
  std::string how;  // "candidates", "path", "punched"
  Bytes d;
};

struct Ops {
  std::vector<std::string> lines;
  std::vector<Sent> sent;
  std::vector<Bytes> stored;
  std::optional<Bytes> timer_out;
  uint32_t next_index = 100;
  int gates = 0;
  uint8_t seq = 0;

  // Successive calls give {1, 1}, {1, 2} and so on, so a test can tell a new initiation from a
  // repeated one.
  std::optional<Bytes> initiation(Peer&) { return Bytes{1, ++seq}; }
  // Hands timer_out over once and leaves it empty, so a test must set it again for each datagram
  // it wants.
  std::optional<Bytes> update_timers(Peer&) { return std::exchange(timer_out, std::nullopt); }
  void send_to_candidates(Peer&, const Bytes& d, bool) { sent.push_back({"candidates", d}); }
  void send_on_path(Peer&, const Bytes& d, bool) { sent.push_back({"path", d}); }
  void send_punched(Peer&, const Bytes& d) { sent.push_back({"punched", d}); }
  void store_pending(Peer&, const Bytes& d, LiveInstant) { stored.push_back(d); }
  std::optional<Bytes> take_pending(Peer&, LiveInstant) { return std::nullopt; }
  uint32_t next_session_index() { return next_index++; }
  void rebuild_session(Peer& p, uint32_t index) { p.session = static_cast<int>(index); }
  void hard_nat_gate(Peer&) { ++gates; }
  std::string endpoint_text(const std::string& e) { return e; }
  void log(std::string s) { lines.push_back(std::move(s)); }

  // Leaves seq, next_index, gates and timer_out alone: numbering runs on, and gates must be
  // compared with its earlier value.
  void clear() {
    lines.clear();
    sent.clear();
    stored.clear();
  }
};

}  // namespace torvane::quenlet::testing
