#include "quenlet/src/wireguard/data_plane.h"

#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_utils.h"

namespace torvane::quenlet {

// --- shared state ---------------------------------------------------------------------

uint32_t DataPlaneShared::take_session_index() {
  std::lock_guard lk(next_session_index_mu);
  return next_session_index++;
}

RelaySession DataPlaneShared::relay_snapshot() {
  std::lock_guard lk(relay_session_mu);
  return relay_session;
}

// --- relay and mapping queries ---------------------------------------------------------

bool DataPlane::set_relay_allowlist(RelayAllowlist allowlist) {
  std::lock_guard lk(s_->relay_hub_mu);
  return replace_relay_allowlist(s_->relay_hub.allowlist, std::move(allowlist));
}

void DataPlane::set_relay_candidates(std::vector<RelayCandidate> candidates) {
  std::lock_guard lk(s_->relay_candidates_mu);
  s_->relay_candidates = std::move(candidates);
}

uint8_t DataPlane::udp_reachability_grade() const {
  if (relay_serving_disabled()) return 0;
  bool has_allowlist;
  {
    std::lock_guard lk(s_->relay_hub_mu);
    has_allowlist = s_->relay_hub.allowlist.has_value();
  }
  if (!has_allowlist) return 0;
  std::lock_guard lk(s_->udp_mapping_mu);
  return quenlet::udp_reachability_grade(false, true, s_->udp_mapping.has_value());
}

std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> DataPlane::relay_serving_snapshot() const {
  std::optional<std::array<uint8_t, 32>> fp;
  {
    std::lock_guard lk(s_->relay_server_mu);
    fp = s_->relay_server_cert_fp;
  }
  if (!fp) return std::nullopt;
  std::optional<uint16_t> port;
  {
    std::lock_guard lk(s_->tcp443_mapping_mu);
    port = s_->tcp443_mapping;
  }
  return quenlet::relay_serving_snapshot(fp, port, s_->relay_self_probe_ok.load());
}

std::optional<SocketAddr> DataPlane::reflexive() const {
  std::lock_guard lk(s_->reflexive_mu);
  return s_->reflexive;
}

std::optional<uint16_t> DataPlane::udp_mapping() const {
  std::lock_guard lk(s_->udp_mapping_mu);
  return s_->udp_mapping;
}

bool DataPlane::udp_mapping_grace() const { return s_->udp_mapping_grace.load(); }

}  // namespace torvane::quenlet
