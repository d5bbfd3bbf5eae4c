/*
 * Turns the readings of one peer into a status row, with all ages measured against the caller's
 * `now`.
 */
#include "quenlet/src/wireguard/peer_status.h"

namespace torvane::quenlet {

namespace {

uint64_t secs_since(StatusClock::time_point t, StatusClock::time_point now) {
  // A time later than `now` counts as zero; its negative difference would otherwise become a huge
  // unsigned number.
  if (t >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

}  // namespace

PeerStatus peer_status_row(const PeerStatusInput& p, StatusClock::time_point now) {
  PeerStatus row;
  row.virtual_id = p.virtual_id;
  row.path = p.has_direct_endpoint ? "direct" : p.relayed ? "relay" : "none";
  if (!p.last_handshake) {
    row.state = "dropped";
  } else {
    row.silent_secs = secs_since(*p.last_handshake, now);
    // Compares whole seconds: 19.9 s counts as 19 and is connected.
    if (*row.silent_secs < kConnectedSecs)
      row.state = "connected";
    else
      row.state = row.path == "none" ? "dropped" : "stale";
  }
  if (p.direct_at) row.direct_silent_secs = secs_since(*p.direct_at, now);
  if (p.relay_at) row.relay_silent_secs = secs_since(*p.relay_at, now);
  row.traffic = p.traffic;
  return row;
}

}  // namespace torvane::quenlet
