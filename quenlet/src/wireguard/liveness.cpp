/*
 * Time arithmetic for the liveness pass: ages as text, the wait between session rebuilds and the
 * test for a dead relay path.
 */
#include "quenlet/src/wireguard/liveness.h"

namespace torvane::quenlet {

uint64_t whole_secs(LiveClock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string age_text(const std::optional<LiveInstant>& t, LiveInstant now) {
  if (!t) return "never";
  return std::to_string(whole_secs(now - *t)) + "s ago";
}

std::chrono::seconds rebuild_backoff(uint32_t streak) {
  // Clamping the streak first keeps the shift in range: 0, 1, 2 give 90, 180, 360 s, and from 3 on
  // 720 is cut to 600.
  auto s = std::chrono::seconds(90) * (1u << std::min<uint32_t>(streak, 3));
  return std::min<std::chrono::seconds>(s, std::chrono::seconds(600));
}

bool relay_path_dead(bool any_relayed, const std::optional<LiveInstant>& latest, LiveInstant now) {
  if (!any_relayed) return false;
  return !latest || now - *latest >= kRelayPathDeadAfter;
}

}  // namespace torvane::quenlet
