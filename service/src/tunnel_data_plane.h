#pragma once
// The running WireGuard data plane in the tunnel slot: forwards the tunnel operations to it.
#include <memory>

#include "quenlet/src/wireguard/data_plane.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

std::unique_ptr<TunnelDataPlane> wrap_data_plane(quenlet::DataPlane dp);

// The data plane's form of a peer record.
quenlet::DataPlanePeer to_data_plane_peer(const PeerConfig& p);

}  // namespace torvane::service
