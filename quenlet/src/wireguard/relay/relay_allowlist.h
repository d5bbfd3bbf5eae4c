#pragma once
// Who may be relayed through this device: the keys of the account's own devices, and for each
// shared device the peer keys it may reach. Built by the service from `set_relay_allowlist`
// and handed whole to the data plane.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace torvane::quenlet {

using RelayKey = std::array<uint8_t, 32>;

struct RelayAllowlist {
  std::set<RelayKey> own;
  std::map<RelayKey, std::set<RelayKey>> grants;
  bool operator==(const RelayAllowlist&) const = default;
};

// Puts `next` in force; true when there was none before or it differs from the old one.
bool replace_relay_allowlist(std::optional<RelayAllowlist>& slot, RelayAllowlist next);

}  // namespace torvane::quenlet
