#pragma once
// The WireGuard data plane of a running tunnel: one UDP socket, the peer table, and the named
// threads that move packets between the adapter and the peers ("wg-tx", "wg-relay-local",
// "wg-rx", with "wg-tun-write" writing what wg-rx decrypted) and supervise them ("wg-maint").
//
// `DataPlane` is the handle the tunnel keeps; all state its threads share sits in one
// reference-counted `DataPlaneShared`, grouped by subsystem, each mutable field behind its own
// mutex (a `Guarded` value) or atomic.
// Lock order: exit.state before peers and before exit.nat; peers before next_session_index,
// stun.observations, relay.session, relay.hub, exit.probe_reply and exit.nat; exit.nat before
// exit.source_routes; mapping.udp before relay.hub, relay.server_cert_fp, mapping.tcp443 and
// mapping.reflexive.
// Packets are encrypted and decrypted without the peers lock: the table is only looked up and
// updated under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/guarded.h"
#include "common/ip_addr.h"
#include "common/thread_annotations.h"
#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/wireguard/inbound_filter.h"
#include "quenlet/src/wireguard/liveness.h"
#include "quenlet/src/wireguard/net_config.h"
#include "quenlet/src/tun/packet_queues.h"
#include "quenlet/src/wireguard/peer_status.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "quenlet/src/wireguard/port_mapping.h"
#include "quenlet/src/wireguard/relay/relay_allowlist.h"
#include "quenlet/src/wireguard/relay/relay_hub.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace torvane::quenlet {

using DpClock = std::chrono::steady_clock;
using DpInstant = DpClock::time_point;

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

// A stored handshake initiation for resends by the maintenance loop.
struct PendingInitiation {
  wg::Bytes datagram;
  DpInstant next_send;
  uint32_t budget = 0;
};

struct PeerEntry {
  wg::SessionPtr session;
  uint32_t session_index = 0;
  wg::Key public_key{};
  uint32_t virtual_id = 0;
  std::vector<PeerAddress> addresses;
  std::vector<SocketAddr> endpoints;
  bool live = false;
  std::optional<SocketAddr> current_endpoint;
  std::optional<SocketAddr> punched_address;
  UdpSocketPtr punched_socket;
  bool relayed = false;
  std::optional<DpInstant> last_rx_at, last_direct_rx_at, last_relay_rx_at;
  DpInstant last_initiation_at{};
  DpInstant session_since{};
  std::optional<PendingInitiation> pending_initiation;
  uint32_t burst_attempts = 0;
  std::optional<DpInstant> last_burst_at;
  std::optional<DpInstant> last_gate_log_at;
  std::optional<FilterInstant> last_drop_log_at;
  PeerTraffic counters;
  std::optional<PeerPath<SocketAddr>> logged_path;
  std::optional<DpInstant> window_start;
  PeerTraffic window_counters;
  uint32_t rebuild_streak = 0;
  bool removed = false;  // left the table; threads holding it drop their work
};
using PeerEntryPtr = std::shared_ptr<PeerEntry>;

// Peers by virtual id, with the lookups the packet paths use: by session index (the upper bits
// of every receiver index), by static key, and by overlay destination.
struct PeerTable {
  std::unordered_map<uint32_t, PeerEntryPtr> by_vid;
  std::unordered_map<uint32_t, PeerEntryPtr> by_session;
  std::map<wg::Key, PeerEntryPtr> by_key;
  std::map<Ipv4Addr, PeerEntryPtr> route_v4;  // ipv4 of addresses without my_source_ipv4
  std::map<Ipv6Addr, PeerEntryPtr> route_v6;
  void reindex();
};

struct ExitState {
  std::optional<uint32_t> vpn_consume_vid;
  std::optional<DpInstant> vpn_verified_at;
  bool exit_gateway_on = false;
  bool vpn_routes_applied = false;
  Ipv4Addr vpn_exit_endpoint{};
};

struct StunObservation {
  SocketAddr server;
  SocketAddr mapped;
  DpInstant at;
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


// What the STUN exchange shares between the maintenance loop and the receive path; each field
// behind its own lock.
struct StunState {
  Guarded<std::vector<StunObservation>> observations;
  // Servers binding requests went to; only their answers are taken as STUN.
  Guarded<std::vector<SocketAddr>> sent_to;
  // Transaction ids of binding requests still waiting for their answer.
  Guarded<std::vector<std::pair<std::array<uint8_t, 12>, DpInstant>>> outstanding;
  Guarded<std::optional<DpInstant>> last_answer_at;
};

// The addresses others reach this device at: the reflexive address and the port mappings.
// Lock order: udp before reflexive and tcp443 (and before the relay hub and relay server).
struct MappingState {
  Guarded<std::optional<SocketAddr>> reflexive;
  Guarded<std::optional<uint16_t>> udp;
  Guarded<std::optional<uint16_t>> tcp443;
};

// Exit gateway and VPN-consume state. Lock order: state before the peers lock and before nat;
// nat before source_routes; the peers lock before probe_reply and nat.
struct ExitShared {
  Guarded<ExitState> state;
  Guarded<std::optional<usernat::UsernatHandle>> nat;
  // Which peer a source address that left through the exit NAT came from.
  Guarded<std::map<IpAddr, uint32_t>> source_routes;
  Guarded<std::shared_ptr<ProbeSignal>> probe_reply;
};

// The relay in use, the own hub and the relay server. The peers lock goes before session and
// hub.
struct RelayShared {
  Guarded<RelaySession> session;
  Guarded<RelayHub> hub;
  Guarded<std::optional<std::array<uint8_t, 32>>> server_cert_fp;  // while the TLS relay server runs
  Guarded<std::vector<DataPlaneRelay>> candidates;
  // 0 for a frame delivered through the relay, 1 for a dead relay path (newest last, at most 256).
  Guarded<std::deque<uint8_t>> events;
  Guarded<std::optional<DpInstant>> last_send_at;

  void push_event(uint8_t e) {
    events.with([e](std::deque<uint8_t>& q) {
      if (q.size() >= 256) q.pop_front();
      q.push_back(e);
    });
  }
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
  // The capability table the guest filter reads (the service's, filled by set_guest_caps).
  // Unset: no guest has a grant.
  GuestCapLookupPtr guest_caps;
};

struct DataPlaneShared {
  // Fixed at start.
  wg::Key private_key{};
  wg::Key public_key{};
  Ipv6Addr overlay_ipv6{};
  Ipv4Addr overlay_ipv4{};
  uint16_t udp_port = 0;
  bool batch_send = false;
  bool batch_receive = false;
  NetConfigPtr net_config;
  LogSink log;
  platform::WintunSessionPtr tun;
  UdpSocketPtr socket;
  std::unique_ptr<wg::InitiationResponder> responder;
  DataPlaneHooks hooks;

  // Guards the peer table and every entry in it.
  mutable std::mutex peers_mu;
  PeerTable peers GUARDED_BY(peers_mu);
  std::atomic<bool> stop{false};
  // Hands out session indexes.
  std::mutex next_session_index_mu;
  uint32_t next_session_index GUARDED_BY(next_session_index_mu) = 1;
  StunState stun;
  MappingState mapping;
  ExitShared exit;
  RelayShared relay;
  // Frames the own hub addressed to this device, for "wg-relay-local".
  RelayFrameQueuePtr local_relay_queue = std::make_shared<RelayFrameQueue>(kRelayQueueFrames);
  // Decrypted packets on their way to the adapter: the receive thread decrypts while
  // "wg-tun-write" writes (and the system's stack processes) the previous ones.
  PacketPipe to_adapter{4096};
  std::atomic<bool> udp_mapping_grace{false};
  std::atomic<bool> relay_serving_on{false};
  std::atomic<bool> relay_self_probe_ok{false};
  std::atomic<bool> kick{false};
  std::atomic<uint32_t> hello_countdown{0};
  std::atomic<bool> burst_busy{false}, punch_busy{false};
  std::atomic<uint64_t> relay_generation{0};
  // The data plane's own threads, joined by release once they have seen the stop flag, and
  // the short-lived ones it starts on the way (hard-NAT burst and punch, relay self-probe,
  // NAT64 refresh), reaped as new ones start and waited for by release too.
  struct OwnedThreads {
    std::mutex mu;
    std::vector<OwnedThread> threads GUARDED_BY(mu);
    size_t rx GUARDED_BY(mu) = SIZE_MAX;  // index of "wg-rx" in `threads`
    std::vector<OwnedThread> side GUARDED_BY(mu);
  } owned_threads;
  // The mappings this device added at the gateway, removed again when the tunnel stops.
  std::shared_ptr<OwnedMappings> owned_mappings = std::make_shared<OwnedMappings>();

  // When the guest filter last logged each denial.
  GuestDenialLog guest_denials;

  void log_line(const std::string& s) const {
    if (log) log(s);
  }
  const GuestCapLookup& guest_caps() const { return hooks.guest_caps ? *hooks.guest_caps : no_guest_caps(); }
  uint32_t take_session_index();
  RelaySession relay_snapshot();
};
using DataPlaneSharedPtr = std::shared_ptr<DataPlaneShared>;

class DataPlane {
 public:
  explicit DataPlane(DataPlaneSharedPtr s) : s_(std::move(s)) {}
  DataPlane(DataPlane&&) noexcept = default;
  DataPlane& operator=(DataPlane&&) noexcept;
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;
  // Stops the data plane: sets `stop`, undoes VPN-consume routes and the exit NAT, shuts the
  // socket down so its port is free at once, and waits (at most 1 s) for the receive thread.
  ~DataPlane();

  // Makes the peer table match the list (new sessions with an initiation each, updated
  // addresses and endpoints, removed peers) and the host routes match the table.
  void set_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id);

  // One status row per peer, in table order.
  std::vector<PeerStatus> peer_status_rows() const;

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
  uint16_t udp_port() const { return s_->udp_port; }
  const wg::Key& public_key() const { return s_->public_key; }

  // The shared state, for the relay, port-mapping and exit operations and for tests.
  const DataPlaneSharedPtr& shared() const { return s_; }

 private:
  void release();
  DataPlaneSharedPtr s_;
};

// Binds the socket, detects NAT64, sets buffers and batching, asks STUN for the reflexive
// address (blocks up to two name resolutions plus 3 s), and starts the four threads. The error
// is the operating system's text ("Address already in use (os error 98)").
Result<DataPlane> data_plane_start(platform::WintunSessionPtr tun, uint16_t udp_port, const wg::Key& private_key,
                                   const Ipv4Addr& overlay_ipv4, const Ipv6Addr& overlay_ipv6,
                                   NetConfigPtr net_config, LogSink log, DataPlaneHooks hooks = {});

// --- pieces of the packet paths, also used by the relay and exit code ------------------

// Sends one datagram for a peer: to `endpoint` when given, else to every candidate; then
// through the own hub or, for an alive peer, as a Send frame through the relay in use.
void send_on_peer_paths(const UdpSocket& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                        const std::optional<SocketAddr>& endpoint, const std::vector<SocketAddr>& candidates,
                        const wg::Bytes& datagram, bool alive);
// The same for a peer without an endpoint and a run of datagrams of `segment` bytes each (the
// last may be shorter) in `buf`: each path gets the run as one segmented send where it can.
void send_run_on_peer_paths(const UdpSocket& sock, const RelaySession& relay, DataPlaneShared& s,
                            const wg::Key& peer_key, const std::vector<SocketAddr>& candidates, const uint8_t* buf,
                            size_t total, size_t segment, bool alive);

// Sealed datagrams for one peer path, of one size but for a shorter last one, gathered for one
// segmented send: at most 64 datagrams and one UDP payload's worth of bytes.
class SegmentRun {
 public:
  static constexpr size_t kMaxDatagrams = 64, kMaxBytes = 65000;
  SegmentRun() { buf_.reserve(kMaxBytes); }
  bool empty() const { return count_ == 0; }
  // Whether a datagram of `len` bytes may join the run begun.
  bool takes(size_t len) const {
    return count_ > 0 && count_ < kMaxDatagrams && !short_ && len <= seg_ && buf_.size() + len <= kMaxBytes;
  }
  void add(const wg::Bytes& d) {
    if (count_ == 0) seg_ = d.size();
    short_ = d.size() < seg_;
    buf_.insert(buf_.end(), d.begin(), d.end());
    ++count_;
  }
  // Sends the run to `endpoint`, or on the peer's paths without one, and empties it.
  void send(DataPlaneShared& s, const RelaySession& relay, const std::optional<SocketAddr>& endpoint,
            const wg::Key& peer_key, const std::vector<SocketAddr>& candidates, bool alive);

 private:
  std::vector<uint8_t> buf_;
  size_t seg_ = 0, count_ = 0;
  bool short_ = false;
};

// The receive path's endpoint learning for an accepted datagram (peers lock held). `punched`
// tells whether `sock` is a punched socket.
enum class PathEvent { None, Adopted, Released };
struct PathAcceptance {
  bool accepted = false;
  PathEvent event = PathEvent::None;
};
PathAcceptance accept_datagram_path(PeerEntry& p, const SocketAddr& src, const UdpSocketPtr& sock, bool punched,
                                    DpInstant now);

// Handles one WireGuard datagram received on `sock` (the main or a punched socket).
void handle_peer_datagram(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src,
                          const UdpSocketPtr& sock, bool punched, uint64_t& delivered);


}  // namespace torvane::quenlet
