#pragma once
// The cross-mesh address map: for each peer of another account, its overlay IPv6 address and
// the IPv4 address (`my_source_ipv4`) that this device shows it as its own. Process-wide under
// a lock of its own; set_peers replaces it, the share server reads it. Beside it, the
// addresses of the own account's peers.
#include <map>
#include <optional>
#include <set>

#include "common/ip_addr.h"

namespace torvane::access {

using CrossMeshMap = std::map<Ipv6Addr, Ipv4Addr>;

void replace_cross_mesh_map(CrossMeshMap map);
CrossMeshMap cross_mesh_map_snapshot();
// The IPv4 address this device uses towards the peer with overlay address `peer`.
std::optional<Ipv4Addr> cross_mesh_source_ipv4(const Ipv6Addr& peer);

// The overlay addresses (IPv4 and IPv6) of the peers of this device's own account: the peers
// of the last set_peers that carry no `my_source_ipv4`. Same writer and lifetime as the map.
using OwnPeerAddresses = std::set<IpAddr>;
void replace_own_account_peers(OwnPeerAddresses addrs);
bool is_own_account_peer(const IpAddr& addr);

}  // namespace torvane::access
