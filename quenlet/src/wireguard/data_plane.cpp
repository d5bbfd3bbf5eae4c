/*
 * Implements the small queries and setters of the data plane's handle, plus helpers its threads
 * call on the shared state. The handle holds only a shared pointer, so each query reads live
 * state: fields fixed at start directly, the others through their own lock or atomic. Answers
 * drawn from several fields are therefore not one consistent snapshot.
 */
#include "quenlet/src/wireguard/data_plane.h"

#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"

namespace torvane::quenlet {

// --- shared state ---------------------------------------------------------------------

uint32_t DataPlaneShared::take_session_index() {
  MutexLock lk(next_session_index_mu);
  // Post-increment under the lock gives concurrent callers different values: the first gets 1, the
  // next 2.
  return next_session_index++;
}

RelaySession DataPlaneShared::relay_snapshot() { return relay.session.get(); }

PeerCounters::operator PeerTraffic() const {
  // Relaxed loads suffice for statistics; packets counted meanwhile may show in some fields and
  // not others.
  constexpr auto r = std::memory_order_relaxed;
  // Values are matched by position, so this order must follow PeerTraffic's fields.
  return {rx_data.load(r),   rx_keepalive.load(r), rx_hs_init.load(r), rx_hs_resp.load(r), rx_other.load(r),
          rx_cookie.load(r), rx_off_path.load(r),  rx_relay.load(r),   tx_data.load(r),    tx_hs_init.load(r)};
}

// --- the handle's queries ---------------------------------------------------------------

DataPlane::DataPlane(std::shared_ptr<DataPlaneShared> s) : s_(std::move(s)) {}

uint16_t DataPlane::udp_port() const { return s_->udp_port; }

const wg::Key& DataPlane::public_key() const { return s_->public_key; }

ExitState DataPlane::exit_state() const { return s_->exit.state.get(); }

bool DataPlane::set_relay_allowlist(RelayAllowlist allowlist) {
  return s_->relay.hub.with([&](RelayHub& hub) { return hub.replace_allowlist(std::move(allowlist)); });
}

void DataPlane::set_relay_candidates(std::vector<DataPlaneRelay> candidates) {
  s_->relay.candidates.set(std::move(candidates));
}

uint8_t DataPlane::udp_reachability_grade() const {
  if (relay_serving_disabled()) return 0;
  // The hub lock is released before mapping.udp is read below; nesting them here would invert the
  // documented order, udp before hub.
  bool has_allowlist = s_->relay.hub.with([](const RelayHub& hub) { return hub.allowlist().has_value(); });
  if (!has_allowlist) return 0;
  return quenlet::udp_reachability_grade(false, true, s_->mapping.udp.get().has_value());
}

std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> DataPlane::relay_serving_snapshot() const {
  std::optional<std::array<uint8_t, 32>> fp = s_->relay.server_cert_fp.get();
  // Without a running relay server there is no fingerprint, whatever the mapping or probe flag
  // says.
  if (!fp) return std::nullopt;
  std::optional<uint16_t> port = s_->mapping.tcp443.get();
  return quenlet::relay_serving_snapshot(fp, port, s_->relay_self_probe_ok.load());
}

std::optional<SocketAddr> DataPlane::reflexive() const { return s_->mapping.reflexive.get(); }

std::optional<uint16_t> DataPlane::udp_mapping() const { return s_->mapping.udp.get(); }

bool DataPlane::udp_mapping_grace() const { return s_->udp_mapping_grace.load(); }

}  // namespace torvane::quenlet
