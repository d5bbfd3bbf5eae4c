/*
 * Works out relay-serving answers from values the caller passes in. The only state held here is
 * the atomic process-wide switch, which the grade does not read for itself but takes as an
 * argument.
 */
#include "quenlet/src/wireguard/control_ops.h"

#include <atomic>

#include "quenlet/src/wireguard/relay/relay_allowlist.h"

namespace torvane::quenlet {

namespace {
std::atomic<bool> g_relay_serving_disabled{false};
}

void set_relay_serving_disabled(bool disabled) { g_relay_serving_disabled.store(disabled); }
bool relay_serving_disabled() { return g_relay_serving_disabled.load(); }

uint8_t udp_reachability_grade(bool serving_disabled, bool has_allowlist, bool udp_mapping_in_force) {
  if (serving_disabled || !has_allowlist) return 0;
  return udp_mapping_in_force ? 1 : 0;
}

std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> relay_serving_snapshot(
    const std::optional<std::array<uint8_t, 32>>& server_cert_fp, std::optional<uint16_t> tcp443_mapping,
    bool self_probe_ok) {
  if (!server_cert_fp || !tcp443_mapping || !self_probe_ok) return std::nullopt;
  return std::make_pair(*tcp443_mapping, *server_cert_fp);
}

bool replace_relay_allowlist(std::optional<RelayAllowlist>& slot, RelayAllowlist next) {
  // Compared before the move, which may empty `next`. An empty slot counts as a change whatever
  // `next` holds.
  bool changed = !slot || !(*slot == next);
  slot = std::move(next);
  return changed;
}

}  // namespace torvane::quenlet
