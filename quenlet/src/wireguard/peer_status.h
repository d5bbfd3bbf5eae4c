#pragma once
// One peer's row of the tunnel status: its state, path, silences and traffic counters.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvane::quenlet {

struct PeerTraffic {
  uint64_t rx_data = 0, rx_keepalive = 0, rx_hs_init = 0, rx_hs_resp = 0, rx_other = 0;
  uint64_t rx_cookie = 0, rx_off_path = 0, rx_relay = 0, tx_data = 0, tx_hs_init = 0;
  bool operator==(const PeerTraffic&) const = default;
};

struct PeerStatus {
  uint32_t virtual_id = 0;
  std::string_view state;  // "connected", "stale", "dropped"
  std::optional<uint64_t> silent_secs;
  std::string_view path;  // "direct", "relay", "none"
  std::optional<uint64_t> direct_silent_secs;
  std::optional<uint64_t> relay_silent_secs;
  PeerTraffic traffic;
  bool operator==(const PeerStatus&) const = default;
};

using StatusClock = std::chrono::steady_clock;

// What the row is made of, read from one peer under the peer table's lock.
struct PeerStatusInput {
  uint32_t virtual_id = 0;
  std::optional<StatusClock::time_point> last_handshake;
  std::optional<StatusClock::time_point> direct_at;  // the direct path's time
  std::optional<StatusClock::time_point> relay_at;   // the relay path's time
  bool has_direct_endpoint = false;
  bool relayed = false;
  PeerTraffic traffic;
};

// A peer is "connected" while its last handshake is less than 20 s old.
constexpr uint64_t kConnectedSecs = 20;

PeerStatus peer_status_row(const PeerStatusInput& peer, StatusClock::time_point now);

}  // namespace torvane::quenlet
