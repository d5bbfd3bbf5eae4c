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
  return relay.session.get();
}

// --- relay and mapping queries ---------------------------------------------------------

bool DataPlane::set_relay_allowlist(RelayAllowlist allowlist) {
  return s_->relay.hub.with([&](RelayHub& hub) { return hub.replace_allowlist(std::move(allowlist)); });
}

void DataPlane::set_relay_candidates(std::vector<DataPlaneRelay> candidates) {
  s_->relay.candidates.set(std::move(candidates));
}

uint8_t DataPlane::udp_reachability_grade() const {
  if (relay_serving_disabled()) return 0;
  bool has_allowlist = s_->relay.hub.with([](const RelayHub& hub) { return hub.allowlist().has_value(); });
  if (!has_allowlist) return 0;
  return quenlet::udp_reachability_grade(false, true, s_->mapping.udp.get().has_value());
}

std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> DataPlane::relay_serving_snapshot() const {
  std::optional<std::array<uint8_t, 32>> fp = s_->relay.server_cert_fp.get();
  if (!fp) return std::nullopt;
  std::optional<uint16_t> port = s_->mapping.tcp443.get();
  return quenlet::relay_serving_snapshot(fp, port, s_->relay_self_probe_ok.load());
}

std::optional<SocketAddr> DataPlane::reflexive() const {
  return s_->mapping.reflexive.get();
}

std::optional<uint16_t> DataPlane::udp_mapping() const {
  return s_->mapping.udp.get();
}

bool DataPlane::udp_mapping_grace() const { return s_->udp_mapping_grace.load(); }

}  // namespace torvane::quenlet
