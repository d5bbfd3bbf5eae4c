#pragma once
// The data plane's exit operations: VPN consume (this device's internet through an exit peer,
// switched on only after the exit has relayed a probe) and the exit gateway (this device as an
// exit, through the exit NAT).
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "quenlet/src/wireguard/data_plane.h"

namespace torvane::quenlet {

// Success, or the failure text; in every failure case VPN consume is off afterwards.
Status data_plane_set_vpn_consume(const DataPlaneSharedPtr& s, std::optional<uint32_t> exit_vid,
                                  int probe_attempts = 5);

// Starts or stops the exit NAT when the value changes; never fails.
void data_plane_set_exit_gateway(const DataPlaneSharedPtr& s, bool enabled);

}  // namespace torvane::quenlet
