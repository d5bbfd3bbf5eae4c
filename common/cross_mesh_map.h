#pragma once
// The cross-mesh address map: for each peer of another account, its overlay IPv6 address and
// the IPv4 address (`my_source_ipv4`) that this device shows it as its own. Process-wide under
// a lock of its own; set_peers replaces it, the share server reads it.
#include <map>
#include <optional>

#include "common/ip_addr.h"

namespace torvane::access {

using CrossMeshMap = std::map<Ipv6Addr, Ipv4Addr>;

void replace_cross_mesh_map(CrossMeshMap map);
CrossMeshMap cross_mesh_map_snapshot();
// The IPv4 address this device uses towards the peer with overlay address `peer`.
std::optional<Ipv4Addr> cross_mesh_source_ipv4(const Ipv6Addr& peer);

}  // namespace torvane::access
