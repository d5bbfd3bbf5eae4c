#pragma once
// Pieces shared by the data plane's own files (receive and transmit paths, adapter writer,
// maintenance steps, peer set, start-up): the thread bodies and the small helpers they share.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/data_plane.h"
#include "quenlet/src/wireguard/data_plane_utils.h"

namespace torvane::quenlet::dp_detail {

inline constexpr auto kAliveWindow = std::chrono::seconds(60);

// Starts one of the data plane's own threads, which release waits for.
// Where the thread is among the owned ones; nothing when it could not be started.
std::optional<size_t> spawn_owned(DataPlaneShared& s, const std::string& name, std::function<void()> body);
// Starts a short-lived thread of the data plane (release waits for it too, up to its bound);
// fails when it cannot be started.
Status spawn_side(DataPlaneShared& s, const std::string& name, std::function<void()> body);
// Hands a thread started elsewhere (a relay client) to the data plane: release stops and
// waits for it like the short-lived ones; ended ones are reaped as new ones come.
void own_side_thread(DataPlaneShared& s, OwnedThread t);

inline bool peer_alive_now(const PeerEntry& p, DpInstant now) {
  return p.live || (p.last_rx_at && now - *p.last_rx_at < kAliveWindow);
}

inline void send_mapped(const UdpSocket& sock, const wg::Bytes& d, const SocketAddr& to) {
  sock.send_to(d.data(), d.size(), nat64_map_target(to));
}

// The thread bodies.
void udp_receive_loop(DataPlaneSharedPtr s);   // "wg-rx"
void tun_transmit_loop(DataPlaneSharedPtr s);  // "wg-tx"
void tun_write_loop(DataPlaneSharedPtr s);     // "wg-tun-write"
void relay_local_loop(DataPlaneSharedPtr s);   // "wg-relay-local"
void maintenance_thread(DataPlaneSharedPtr s); // "wg-maint"

// What the liveness pass does with sessions and sockets (peers lock held).
struct PeerPassOps {
  DataPlaneShared& s;
  RelaySession relay;

  std::optional<wg::Bytes> initiation(PeerEntry& p) { return wg::session_handshake_initiation(*p.session); }
  std::optional<wg::Bytes> update_timers(PeerEntry& p) {
    auto d = wg::session_update_timers(*p.session);
    if (p.session->has_queued()) {
      bool alive = peer_alive_now(p, DpClock::now());
      auto queued = p.session->take_queued();
      for (auto& q : queued) send_on_path(p, q, alive);
      p.counters.tx_data += queued.size();
    }
    return d;
  }
  void send_to_candidates(PeerEntry& p, const wg::Bytes& d, bool alive) {
    send_on_peer_paths(*s.socket, relay, s, p.public_key, std::nullopt, p.endpoints, d, alive);
  }
  void send_on_path(PeerEntry& p, const wg::Bytes& d, bool alive) {
    auto sock = socket_for_endpoint(p, s.socket);
    send_on_peer_paths(*sock, relay, s, p.public_key, p.current_endpoint, p.endpoints, d, alive);
  }
  void send_punched(PeerEntry& p, const wg::Bytes& d) {
    if (p.punched_socket && p.current_endpoint) send_mapped(*p.punched_socket, d, *p.current_endpoint);
  }
  void store_pending(PeerEntry& p, const wg::Bytes& d, LiveInstant now) { store_pending_initiation(p, d, now); }
  std::optional<wg::Bytes> take_pending(PeerEntry& p, LiveInstant now) { return take_pending_initiation(p, now); }
  uint32_t next_session_index() { return s.take_session_index(); }
  void rebuild_session(PeerEntry& p, uint32_t index) {
    s.peers.by_session.erase(p.session_index);
    p.session = wg::session_new(s.private_key, p.public_key, index);
    p.session_index = index;
    s.peers.reindex();
  }
  const std::function<void(PeerEntry&)>* own_gate = nullptr;
  void hard_nat_gate(PeerEntry& p) {
    if (s.hooks.hard_nat_gate)
      s.hooks.hard_nat_gate(p);
    else if (own_gate && *own_gate)
      (*own_gate)(p);
  }
  std::string endpoint_text(const SocketAddr& e) { return e.to_string(); }
  void log(std::string line) { s.log_line(line); }
};

}  // namespace torvane::quenlet::dp_detail
