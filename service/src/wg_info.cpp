// get_wg_info's public key, candidates and grade.
#include "service/src/wg_info.h"

#include <algorithm>

#include "common/hex.h"
#include "service/src/tunnel_platform.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

// IPv6 hosts are bracketed to keep their colons apart from the port; scope 7 and port 51820 give
// [host%7]:51820, and scope 0 is left out.
std::string endpoint_text(const quenlet::SocketAddr& a) {
  if (a.is_v4()) return to_string(a.v4_addr()) + ":" + std::to_string(a.port);
  std::string host = to_string(a.v6_addr());
  if (a.scope_id != 0) host += "%" + std::to_string(a.scope_id);
  return "[" + host + "]:" + std::to_string(a.port);
}

// The order is local addresses, or the route source when there are none, then the mapped endpoint,
// then the reflexive one. With reflexive port 40000 and mapped port 51820, the same public host
// appears first with 51820 and then with 40000.
std::vector<std::string> wg_candidates(const std::vector<Ipv4Addr>& local, const std::optional<Ipv4Addr>& route_source,
                                       uint16_t port, const std::optional<PublicSide>& running) {
  std::vector<std::string> out;
  const std::string suffix = ":" + std::to_string(port);
  for (const Ipv4Addr& a : local) out.push_back(to_string(a) + suffix);
  if (out.empty() && route_source) out.push_back(to_string(*route_source) + suffix);
  if (!running || !running->reflexive) return out;
  const quenlet::SocketAddr& r = *running->reflexive;
  if (!running->mapping_blocked && running->mapped_port) {
    quenlet::SocketAddr mapped = r;
    mapped.port = *running->mapped_port;
    mapped.scope_id = 0;
    out.push_back(endpoint_text(mapped));
  }
  std::string own = endpoint_text(r);
  // When the router mapped the same port that the reflexive address shows, both texts can match,
  // and the endpoint is listed once.
  if (std::find(out.begin(), out.end(), own) == out.end()) out.push_back(std::move(own));
  return out;
}

Result<WgInfoResult> wg_info(ServiceShared& shared) {
  TunnelPlatform& os = tunnel_platform();
  WgKeyResult key = os.wg_keys();
  if (!key.key) return fail("wg key load failed: " + key.error);
  WgInfoResult info;
  info.wg_public_key = hex_encode(quenlet::wg_public_key_of(*key.key));
  // Zeroes the private key bytes once the public key is derived; moving this above the derivation
  // would yield the wrong public key.
  key.key->fill(0);
  const uint16_t port = os.wg_port().port.value_or(kFallbackWgPort);
  std::vector<Ipv4Addr> local = os.local_addresses();
  std::optional<Ipv4Addr> route_source;
  // Looked up only when needed, as wg_candidates ignores it once a local address exists. These
  // platform queries finish before the tunnel lock is taken.
  if (local.empty()) route_source = os.local_ipv4_via_route();

  // Stays empty when no data plane runs; the candidates are then local ones only and the grade
  // stays 0.
  std::optional<PublicSide> running;
  TunnelGuard g = tunnel_lock(shared);
  if (!g->tunnel.empty()) {
    TunnelDataPlane& dp = *g->tunnel.data_plane;
    info.reachability_grade = dp.reachability_grade();
    PublicSide side;
    side.reflexive = dp.reflexive_address();
    // Without a reflexive address the mapping is not queried, because the mapped candidate is
    // built from that address's host.
    if (side.reflexive) {
      side.mapping_blocked = dp.mapping_candidate_blocked();
      if (!side.mapping_blocked) side.mapped_port = dp.udp_port_mapping();
    }
    running = side;
  }
  tunnel_unlock(std::move(g));
  info.candidates = wg_candidates(local, route_source, port, running);
  return info;
}

uint16_t wg_info_udp_port() { return tunnel_platform().wg_port().port.value_or(kFallbackWgPort); }

}  // namespace torvane::service
