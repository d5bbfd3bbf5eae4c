#pragma once
// The WireGuard data plane of a running tunnel: one UDP socket, the peer table, and the named
// threads that move packets between the adapter and the peers ("wg-tx", "wg-relay-local",
// "wg-rx", with "wg-tun-write" threads writing what wg-rx decrypted) and supervise them ("wg-maint").
//
// `DataPlane` is the handle the tunnel keeps; the state its threads share stays inside the
// data plane (data_plane_internal.h). Its I/O goes through two seams: a `UdpBind` (the system's
// socket, or an in-memory pair) and a `TunDevice` (the adapter session, or an in-memory device).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/crypto.h"
#include "quenlet/src/wireguard/inbound_filter.h"
#include "quenlet/src/wireguard/net_config.h"
#include "quenlet/src/wireguard/peer_status.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "quenlet/src/wireguard/port_mapping.h"
#include "quenlet/src/wireguard/relay/relay_allowlist.h"
#include "quenlet/src/wireguard/tun_device.h"

namespace torvane::quenlet {

using DpClock = std::chrono::steady_clock;
using DpInstant = DpClock::time_point;

struct DataPlaneShared;
using DataPlaneSharedPtr = std::shared_ptr<DataPlaneShared>;
struct PeerEntry;

// One peer of `set_peers` in the data plane's own form, converted by the service from its IPC
// record PeerConfig (here an empty my_source_ipv4 is nullopt, and `live` is never defaulted
// to true: the caller sets it).
struct DataPlanePeer {
  uint32_t virtual_id = 0;
  std::string wg_public_key;  // 64 hexadecimal digits
  std::vector<std::string> endpoints;
  std::string ipv4;
  std::optional<std::string> my_source_ipv4;
  bool live = false;
};

// One overlay address set of a peer (my_source_ipv4 for peers of another account).
using PeerAddress = FilterAddress;

// One wanted peer, merged from the configs that carry its key.
struct WantedPeer {
  std::vector<SocketAddr> endpoints;
  std::vector<PeerAddress> addresses;
  wg::Key public_key{};
  uint32_t virtual_id = 0;
  bool live = false;
};

// The wanted set of a config list: bad items dropped, items of one key merged (smallest virtual
// id, endpoint union in order, all addresses, live if any is).
std::vector<WantedPeer> build_wanted_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id);

struct ExitState {
  std::optional<uint32_t> vpn_consume_vid;
  std::optional<DpInstant> vpn_verified_at;
  bool exit_gateway_on = false;
  bool vpn_routes_applied = false;
  Ipv4Addr vpn_exit_endpoint{};
};

// A relay client of the TCP 443 transport, as the data plane uses it.
class RelayTcpClient {
 public:
  virtual ~RelayTcpClient() = default;
  virtual bool connected() const = 0;
  // Queues one frame without waiting; false (dropped) when the queue is full or closed.
  virtual bool enqueue(std::vector<uint8_t> frame) = 0;
};
using RelayTcpClientPtr = std::shared_ptr<RelayTcpClient>;

// None, a UDP relay's address, or a TCP 443 relay client.
using RelaySession = std::variant<std::monostate, SocketAddr, RelayTcpClientPtr>;

// A relay candidate in the data plane's own form, from the service's IPC record RelayCandidate.
struct DataPlaneRelay {
  std::string address;
  std::string cert_fp;
  uint8_t transport = 0;  // 0 UDP relay, 1 TCP 443 relay
};


// Hooks for the parts of the data plane that live outside it (relays, hard-NAT punching, the
// inbound handling of relayed frames). Empty hooks do nothing.
struct DataPlaneHooks {
  // A Deliver frame from the current UDP relay; true when a peer's session accepted it.
  std::function<bool(const uint8_t* frame, size_t len, const SocketAddr& relay)> relay_deliver;
  // A datagram of a relay client of this device's hub (first byte 0x80 or above, not 0x85).
  std::function<void(const uint8_t* d, size_t len, const SocketAddr& src)> relay_serving;
  // A run of such datagrams of `segment` bytes each (the last may be shorter) from one coalesced
  // receive; unset: each goes to `relay_serving`.
  std::function<void(const uint8_t* d, size_t len, size_t segment, const SocketAddr& src)> relay_serving_run;
  // A frame the own hub addressed to this device (taken off the local relay queue).
  std::function<void(std::vector<uint8_t> frame)> relay_local;
  // The hard-NAT gate after each probe of a pathless peer (peers lock held); unset: the data
  // plane's own gate with its burst and punch threads.
  std::function<void(PeerEntry& peer)> hard_nat_gate;
  // The TLS relay server that relay serving runs: start (certificate, then the server on
  // 0.0.0.0:0), stop, the running one; and the self-probe of its external endpoint. Unset: relay
  // serving runs no server.
  std::function<RelayStartOutcome()> relay_server_start;
  std::function<void()> relay_server_stop;
  std::function<std::optional<RelayServerInfo>()> relay_server;
  std::function<bool(const SocketAddr& endpoint, const std::array<uint8_t, 32>& fp)> relay_self_probe;
  // Called once the data plane runs, with its state for the relay server and the self-probe
  // (kept weakly: a data plane that ended is let go). Unset: nobody is told.
  std::function<void(const std::shared_ptr<DataPlaneShared>& plane)> attach_relay_serving;
  // The capability table the guest filter reads (the service's, filled by set_guest_caps).
  // Unset: no guest has a grant.
  GuestCapLookupPtr guest_caps;
};

class DataPlane {
 public:
  explicit DataPlane(std::shared_ptr<DataPlaneShared> s);
  DataPlane(DataPlane&&) noexcept = default;
  DataPlane& operator=(DataPlane&&) noexcept;
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;
  // Stops the data plane: sets `stop`, undoes VPN-consume routes and the exit NAT, shuts the
  // socket down so its port is free at once, and waits (at most 1 s) for the receive thread.
  ~DataPlane();

  // Makes the peer table match the list (new sessions with an initiation each, updated
  // addresses and endpoints, removed peers) and the host routes match the table. The
  // initiations are made and sent on threads of their own, right after the table changed.
  void set_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id);

  // One status row per peer, in table order.
  std::vector<PeerStatus> peer_status_rows() const;
  // The same into `rows` (emptied first), whose memory a caller may keep from one reading to the
  // next.
  void peer_status_rows(std::vector<PeerStatus>& rows) const;

  // Re-races every peer and asks the maintenance loop for a STUN refresh.
  void network_changed();

  // Internet through the exit peer `exit_vid` (after it relayed a probe), or off; the failure
  // text, with VPN consume off afterwards.
  Status set_vpn_consume(std::optional<uint32_t> exit_vid);
  // This device as an exit for its peers (the exit NAT), or not; never fails.
  void set_exit_gateway(bool enabled);

  // Puts the relay allowlist in force; true when there was none or it differs.
  bool set_relay_allowlist(RelayAllowlist allowlist);
  // Replaces the relay pool.
  void set_relay_candidates(std::vector<DataPlaneRelay> candidates);
  // 1 when this device can serve as a UDP relay (serving allowed, allowlist installed, UDP
  // port mapping in force), else 0.
  uint8_t udp_reachability_grade() const;
  // The external TCP port and certificate fingerprint of the relay server, only once its
  // self-probe answered through the mapping.
  std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> relay_serving_snapshot() const;

  std::optional<SocketAddr> reflexive() const;
  std::optional<uint16_t> udp_mapping() const;
  bool udp_mapping_grace() const;
  uint16_t udp_port() const;
  const wg::Key& public_key() const;
  // The exit gateway and VPN-consume state as it stands.
  ExitState exit_state() const;

  // The state the threads share (data_plane_internal.h), for the data plane's own operations
  // and for tests.
  const std::shared_ptr<DataPlaneShared>& shared() const { return s_; }

 private:
  void release();
  std::shared_ptr<DataPlaneShared> s_;
};

// Starts one named thread of the data plane; fails with the reason when it cannot.
using ThreadStarter = std::function<Result<OwnedThread>(const std::string& name, std::function<void()> body)>;
Result<OwnedThread> start_owned_thread(const std::string& name, std::function<void()> body);

// What a data plane runs with besides its devices.
struct DataPlaneConfig {
  wg::Key private_key{};
  Ipv4Addr overlay_ipv4{};
  Ipv6Addr overlay_ipv6{};
  NetConfigPtr net_config;
  LogSink log;
  DataPlaneHooks hooks;
  ThreadStarter start_thread = start_owned_thread;
};

// Binds the socket, detects NAT64, sets buffers and batching, asks STUN for the reflexive
// address (blocks up to two name resolutions plus 3 s), and starts the threads. The error is
// the operating system's text ("Address already in use (os error 98)"), or why a thread could
// not start.
Result<DataPlane> data_plane_start(platform::TunSessionPtr tun, uint16_t udp_port, const wg::Key& private_key,
                                   const Ipv4Addr& overlay_ipv4, const Ipv6Addr& overlay_ipv6, NetConfigPtr net_config,
                                   LogSink log, DataPlaneHooks hooks = {});
// The data plane over the given devices as they are (no STUN, NAT64 detection or batching):
// the threads only, failing with the reason when one cannot start.
Result<DataPlane> data_plane_start_on(UdpBindPtr bind, TunDevicePtr tun, DataPlaneConfig config);

}  // namespace torvane::quenlet
