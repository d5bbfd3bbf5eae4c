/*
 * Puts a running WireGuard data plane behind the interface that the tunnel state holds.
 * wrap_data_plane moves the data plane into an adapter object, which then owns it and passes each
 * operation on. On the way, peers, relays and snapshots are converted between the service's types
 * and the data plane's. The adapter adds no locking of its own.
 */
#include "service/src/tunnel_data_plane.h"

namespace torvane::service {

namespace {

class WireGuardTunnel final : public TunnelDataPlane {
 public:
  explicit WireGuardTunnel(quenlet::DataPlane dp) : dp_(std::move(dp)) {}

  void peer_status_rows(std::vector<quenlet::PeerStatus>& rows) override { dp_.peer_status_rows(rows); }

  ExitStateSnapshot exit_state() override {
    quenlet::ExitState x = dp_.exit_state();
    return ExitStateSnapshot{x.exit_gateway_on, x.vpn_consume_vid};
  }

  std::optional<RelayServingSnapshot> relay_serving_snapshot() override {
    auto snap = dp_.relay_serving_snapshot();
    if (!snap) return std::nullopt;
    return RelayServingSnapshot{snap->first, snap->second};
  }

  void network_changed() override { dp_.network_changed(); }

  Status set_vpn_consume(std::optional<uint32_t> exit_virtual_id) override {
    return dp_.set_vpn_consume(exit_virtual_id);
  }
  // The data plane's call reports no outcome, so success here means only that the request was
  // passed on.
  Status set_exit_gateway(bool enabled) override {
    dp_.set_exit_gateway(enabled);
    return {};
  }

  bool set_relay_allowlist(RelayAllowlist allowlist) override { return dp_.set_relay_allowlist(std::move(allowlist)); }

  void set_relay_candidates(std::vector<RelayCandidate> candidates) override {
    std::vector<quenlet::DataPlaneRelay> list;
    list.reserve(candidates.size());
    // The strings are moved out of the by-value list, which is not used again. The braces fill the
    // fields by position, so the order must match DataPlaneRelay.
    for (RelayCandidate& c : candidates) list.push_back({std::move(c.address), std::move(c.cert_fp), c.transport_mode});
    dp_.set_relay_candidates(std::move(list));
  }

  // Hands over the converted list in one call, in the order given; the caller's records stay
  // unchanged.
  void set_peers(const std::vector<PeerConfig>& peers, uint32_t own_virtual_id) override {
    std::vector<quenlet::DataPlanePeer> list;
    list.reserve(peers.size());
    for (const PeerConfig& p : peers) list.push_back(to_data_plane_peer(p));
    dp_.set_peers(list, own_virtual_id);
  }

  uint8_t reachability_grade() override { return dp_.udp_reachability_grade(); }
  std::optional<quenlet::SocketAddr> reflexive_address() override { return dp_.reflexive(); }
  std::optional<uint16_t> udp_port_mapping() override { return dp_.udp_mapping(); }
  bool mapping_candidate_blocked() override { return dp_.udp_mapping_grace(); }

 private:
  quenlet::DataPlane dp_;
};

}  // namespace

quenlet::DataPlanePeer to_data_plane_peer(const PeerConfig& p) {
  quenlet::DataPlanePeer q;
  q.virtual_id = p.virtual_id;
  q.wg_public_key = p.wg_public_key;
  q.endpoints = p.endpoints;
  q.ipv4 = p.ipv4;
  // An empty source address is not copied, so the field keeps its default.
  if (!p.my_source_ipv4.empty()) q.my_source_ipv4 = p.my_source_ipv4;
  q.live = p.live;
  return q;
}

// Ownership passes to the returned object; destroying it destroys the data plane too.
std::unique_ptr<TunnelDataPlane> wrap_data_plane(quenlet::DataPlane dp) {
  return std::make_unique<WireGuardTunnel>(std::move(dp));
}

}  // namespace torvane::service
