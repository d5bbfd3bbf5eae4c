#pragma once
// Pieces of the data plane's control operations that stand apart from its handle: the peers'
// part of a network change, the reachability grade, the relay-serving snapshot and the
// process-wide relay-serving switch.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "quenlet/src/wireguard/liveness.h"

namespace torvane::quenlet {

inline constexpr const char* kNetworkChangedLine =
    "data_plane: network changed — re-racing peers + forcing STUN/NAT refresh";

// Every peer loses its direct and punched paths and its burst state, and is owed a handshake
// initiation over all of its endpoints and the relays: `owe(entry)` takes it (the caller makes,
// counts, sends and keeps the initiations after the table's lock). The caller holds the lock.
template <class Table, class Owe>
void network_changed_peers(Table& peers, LiveInstant now, Owe&& owe) {
  for (auto& kv : peers) {
    auto& p = liveness_detail::entry_of(kv.second);
    p.current_endpoint.reset();
    liveness_detail::forget_punched_and_burst(p);
    p.last_initiation_at = now;
    owe(kv.second);
  }
}

// The process-wide switch set at every tunnel start from the `relay_serving_off` marker.
void set_relay_serving_disabled(bool disabled);
bool relay_serving_disabled();

// 1 when this device can serve as a UDP relay (serving allowed, an allowlist installed, a UDP
// port mapping in force), else 0.
uint8_t udp_reachability_grade(bool serving_disabled, bool has_allowlist, bool udp_mapping_in_force);

// The external TCP port and the certificate fingerprint of the relay server, reported only
// while a server runs, a TCP 443 mapping is held and the self-probe answered.
std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> relay_serving_snapshot(
    const std::optional<std::array<uint8_t, 32>>& server_cert_fp, std::optional<uint16_t> tcp443_mapping,
    bool self_probe_ok);

}  // namespace torvane::quenlet
