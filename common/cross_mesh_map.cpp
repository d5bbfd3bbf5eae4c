/*
 * Keeps an address map and an address set, each behind its own mutex and replaced whole. The two
 * replacements are separate calls, so a reader can briefly see a new map beside an old set.
 */
#include "common/cross_mesh_map.h"

#include <mutex>

namespace torvane::access {

namespace {
std::mutex g_mu;
CrossMeshMap& table() {
  static CrossMeshMap m;
  return m;
}
}  // namespace

void replace_cross_mesh_map(CrossMeshMap map) {
  std::lock_guard<std::mutex> lk(g_mu);
  // The previous contents end up in the by-value parameter, which outlives the lock guard, so they
  // are freed after the unlock.
  table().swap(map);
}

CrossMeshMap cross_mesh_map_snapshot() {
  std::lock_guard<std::mutex> lk(g_mu);
  return table();
}

std::optional<Ipv4Addr> cross_mesh_source_ipv4(const Ipv6Addr& peer) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = table().find(peer);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

namespace {
std::mutex g_own_mu;
OwnPeerAddresses& own_peers() {
  static OwnPeerAddresses s;
  return s;
}
}  // namespace

void replace_own_account_peers(OwnPeerAddresses addrs) {
  std::lock_guard<std::mutex> lk(g_own_mu);
  own_peers().swap(addrs);
}

bool is_own_account_peer(const IpAddr& addr) {
  std::lock_guard<std::mutex> lk(g_own_mu);
  return own_peers().count(unmapped(addr)) != 0;
}

}  // namespace torvane::access
