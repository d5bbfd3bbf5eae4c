#pragma once
// Small operations of the data plane used by the maintenance loop, the control operations and
// the hard-NAT punching: the exit probe, stored initiations, path and socket choices, the NAT
// verdicts and hard-NAT gates, the UDP relay switch and paced sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlet/src/wireguard/data_plane.h"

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

// "direct {}" with the endpoint, "relay" or "none".
std::string path_label(const PeerPath<SocketAddr>& path);

// Keeps a copy for two resends, the first one second from now.
void store_pending_initiation(PeerEntry& p, const wg::Bytes& datagram, DpInstant now);
// The stored initiation when its time has come (a copy while two sends remain, then the datagram
// itself); nothing with a current endpoint (which also drops it).
std::optional<wg::Bytes> take_pending_initiation(PeerEntry& p, DpInstant now);

// The punched socket when the current endpoint is the punched address, else the main socket.
UdpSocketPtr socket_for_endpoint(const PeerEntry& p, const UdpSocketPtr& main);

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
bool punched_socket_in_use(DataPlaneShared& s, uint32_t vid, const UdpSocketPtr& sock);

// Sends the datagram once from each socket in order, the i-th at about start + i × interval.
void send_from_sockets_paced(const wg::Bytes& datagram, const SocketAddr& dest, std::chrono::milliseconds interval,
                             const std::vector<UdpSocketPtr>& sockets);

}  // namespace torvane::quenlet
