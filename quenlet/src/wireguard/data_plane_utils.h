#pragma once
// Small operations of the data plane used by the maintenance loop, the control operations and
// the hard-NAT punching: the exit probe, stored initiations, path and socket choices, the NAT
// verdicts and hard-NAT gates, the UDP relay switch and paced sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlet/src/wireguard/data_plane_internal.h"

namespace torvane::quenlet {

// The question name of the exit probe (two labels of 7 and 3 characters).
inline constexpr const char* kExitProbeName = "example.com";

// The resolver the exit probe asks: TORVANE_EXIT_PROBE_TARGET (an IPv4 address), 8.8.8.8 when
// unset or not an address.
Ipv4Addr exit_probe_target();

// How often the exit watchdog probes the exit in use: 8 s, or TORVANE_EXIT_WATCHDOG_SECONDS (a
// whole number from 1 to 3600) so that tests need not wait two full periods.
std::chrono::seconds exit_watchdog_period();

// The 57-byte IPv4/UDP DNS query from `source` to `target`:53 with DNS id `dns_id` that the
// exit probe sends.
std::vector<uint8_t> build_exit_probe_packet(const Ipv4Addr& source, const Ipv4Addr& target, uint16_t dns_id);

// Sends the probe through the exit peer's session `attempts` times, waiting up to 1.5 s each for
// the inbound filter's signal; true when the answer to the attempt's own random DNS id came
// back from the target through that peer. False at once when the peer is not in the table.
bool probe_exit(DataPlaneShared& s, const Ipv4Addr& source, uint32_t exit_vid, int attempts,
                std::chrono::milliseconds per_attempt = std::chrono::milliseconds(1500));

// After a handshake response of the peer completed one of this device's handshakes (`kind` done,
// `first` the datagram's first byte): the keepalive that confirms the new keys to the peer, to
// leave at once. Until it arrives the peer keeps sending with keys this side may have let go,
// and the next timer run can be seconds away while the maintenance loop waits on port mapping.
// Peers lock held.
std::optional<wg::Bytes> confirm_new_keys(wg::Session& session, wg::DecapKind kind, uint8_t first);

// "direct {}" with the endpoint, "relay" or "none".
std::string path_label(const PeerPath<SocketAddr>& path);

// Keeps a copy for two resends, the first one second from now.
void store_pending_initiation(PeerEntry& p, const wg::Bytes& datagram, DpInstant now);
// The stored initiation when its time has come (a copy while two sends remain, then the datagram
// itself); nothing with a current endpoint (which also drops it).
std::optional<wg::Bytes> take_pending_initiation(PeerEntry& p, DpInstant now);

// The punched socket when the current endpoint is the punched address, else the main socket.
UdpBindPtr socket_for_endpoint(const PeerEntry& p, const UdpBindPtr& main);

// No STUN answer (or, without one ever, the fallback instant) for 95 s or more.
bool is_udp_blocked(const std::optional<DpInstant>& last_stun_answer_at, DpInstant fallback, DpInstant now);

bool relay_session_up(const RelaySession& r);

// Puts a UDP relay (or none) in place of the current relay session; true when it changed, which
// bumps the relay generation and asks for three hellos (unless four or more are pending).
bool install_udp_relay(DataPlaneShared& s, const std::optional<SocketAddr>& relay);

enum class NatVerdict { None, Hard, Easy };
NatVerdict self_nat_verdict(const std::vector<StunObservation>& obs, DpInstant now, std::chrono::seconds max_age);
NatVerdict peer_nat_verdict(const std::vector<SocketAddr>& endpoints);

// The shared timing rule of the hard-NAT gates: fewer than 9 attempts; the last one at least 15 s
// ago below 4 attempts and 60 s from then on.
bool burst_gate(NatVerdict self, NatVerdict peer, uint32_t attempts, const std::optional<DpInstant>& last,
                DpInstant now);
bool punch_gate(NatVerdict self, NatVerdict peer, uint32_t attempts, const std::optional<DpInstant>& last,
                DpInstant now);

// The peer exists, has a punched address, and its punched socket is `sock` (takes the peers lock).
bool punched_socket_in_use(DataPlaneShared& s, uint32_t vid, const UdpBindPtr& sock);

// Sends the datagram once from each socket in order, the i-th at about start + i × interval.
void send_from_sockets_paced(const wg::Bytes& datagram, const SocketAddr& dest, std::chrono::milliseconds interval,
                             const std::vector<UdpSocketPtr>& sockets);

namespace dp_detail {

// Sends and log lines gathered under the peers lock, made once it is released.
struct PassOutbox {
  struct Send {
    UdpBindPtr sock;
    wg::Key key{};
    std::optional<SocketAddr> endpoint;
    std::vector<SocketAddr> candidates;
    wg::Bytes datagram;
    bool alive = false;
    bool endpoint_only = false;  // to `endpoint` on `sock`, nowhere else
  };
  std::vector<Send> sends;
  std::vector<std::string> lines;
  bool empty() const { return sends.empty() && lines.empty(); }
  // Sends in order, then logs; leaves it empty.
  void flush(DataPlaneShared& s, const RelaySession& relay);
};

// What the liveness pass does with sessions and sockets (peers lock held). With an outbox,
// sends and lines go there instead of out at once.
struct PeerPassOps {
  DataPlaneShared& s;
  RelaySession relay;
  PassOutbox* outbox = nullptr;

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
    if (outbox)
      outbox->sends.push_back({s.socket, p.public_key, std::nullopt, p.endpoints, d, alive, false});
    else
      send_on_peer_paths(*s.socket, relay, s, p.public_key, std::nullopt, p.endpoints, d, alive);
  }
  void send_on_path(PeerEntry& p, const wg::Bytes& d, bool alive) {
    auto sock = socket_for_endpoint(p, s.socket);
    if (outbox)
      outbox->sends.push_back({std::move(sock), p.public_key, p.current_endpoint,
                               p.current_endpoint ? std::vector<SocketAddr>{} : p.endpoints, d, alive, false});
    else
      send_on_peer_paths(*sock, relay, s, p.public_key, p.current_endpoint, p.endpoints, d, alive);
  }
  void send_punched(PeerEntry& p, const wg::Bytes& d) {
    if (!p.punched_socket || !p.current_endpoint) return;
    if (outbox)
      outbox->sends.push_back({p.punched_socket, p.public_key, p.current_endpoint, {}, d, false, true});
    else
      send_mapped(*p.punched_socket, d, *p.current_endpoint);
  }
  void store_pending(PeerEntry& p, const wg::Bytes& d, LiveInstant now) { store_pending_initiation(p, d, now); }
  std::optional<wg::Bytes> take_pending(PeerEntry& p, LiveInstant now) { return take_pending_initiation(p, now); }
  uint32_t next_session_index() { return s.take_session_index(); }
  void rebuild_session(PeerEntry& p, uint32_t index) {
    s.peers_mu.assert_held();  // the liveness pass runs under the peers lock
    s.peers.by_session.erase(p.session_index);
    p.session = wg::session_new(s.private_key, p.public_key, index);
    p.session_index = index;
    ++s.peers.session_changes;
    // Only this entry's index changed: the other lookups stay as they are.
    if (auto it = s.peers.by_vid.find(p.virtual_id); it != s.peers.by_vid.end() && it->second.get() == &p)
      s.peers.by_session[index] = it->second;
  }
  const std::function<void(PeerEntry&)>* own_gate = nullptr;
  void hard_nat_gate(PeerEntry& p) {
    if (s.hooks.hard_nat_gate)
      s.hooks.hard_nat_gate(p);
    else if (own_gate && *own_gate)
      (*own_gate)(p);
  }
  std::string endpoint_text(const SocketAddr& e) { return e.to_string(); }
  void log(std::string line) {
    if (outbox)
      outbox->lines.push_back(std::move(line));
    else
      s.log_line(line);
  }
};

}  // namespace dp_detail

}  // namespace torvane::quenlet
