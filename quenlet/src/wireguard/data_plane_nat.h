#pragma once
// Port mapping, relay serving and hard-NAT punching wired to the data plane's shared state:
// the port-mapping part of the maintenance loop's refresh, the hard-NAT gate of the peer pass
// with its burst and punch threads, the punched-socket lines of the receive path, and the
// removal of this device's mappings when the tunnel stops.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/maintenance.h"

namespace torvane::quenlet {

// The refresh's port mappings, relay serving and self-probe (after the STUN requests).
std::function<void(const MaintenanceTick&)> port_mapping_refresh(const DataPlaneSharedPtr& s);

// The hard-NAT gate after each probe of a pathless peer (peers lock held).
std::function<void(PeerEntry&)> hard_nat_gate_hook(const DataPlaneSharedPtr& s);

// The line for a punched socket taken into use or given up, or none.
std::optional<std::string> punched_socket_event_line(const PeerEntry& p, PathEvent event, const SocketAddr& src,
                                                     const UdpBind& sock);

// Removes the mappings this data plane added at the gateway (tunnel stop; best effort, short waits).
void release_data_plane_mappings(DataPlaneShared& s);

}  // namespace torvane::quenlet
