#pragma once
// The data plane's own state and the pieces its files share (receive and transmit paths,
// adapter writer, maintenance steps, peer set, start-up, the relay and exit operations on it).
//
// All state the threads share sits in one reference-counted `DataPlaneShared`, grouped by
// subsystem, each mutable field behind its own mutex (a `Guarded` value) or atomic.
// Lock order: exit.state before peers and before exit.nat; peers before next_session_index,
// stun.observations, relay.session, relay.hub, exit.probe_reply and exit.nat; exit.nat before
// exit.source_routes; mapping.udp before relay.hub, relay.server_cert_fp, mapping.tcp443 and
// mapping.reflexive. set_peers_mu before peers; status_scratch.mu before peers; initiations.mu is taken alone.
// Packets are encrypted and decrypted without the peers lock: the table is only looked up and
// updated under it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/guarded.h"
#include "common/ip_addr.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/wireguard/data_plane.h"
#include "quenlet/src/wireguard/liveness.h"
#include "quenlet/src/tun/packet_queues.h"
#include "quenlet/src/wireguard/relay/relay_hub.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace torvane::quenlet {

// Traffic counters of a peer, taken by the packet paths without the table's lock.
struct PeerCounters {
  std::atomic<uint64_t> rx_data{0}, rx_keepalive{0}, rx_hs_init{0}, rx_hs_resp{0}, rx_other{0};
  std::atomic<uint64_t> rx_cookie{0}, rx_off_path{0}, rx_relay{0}, tx_data{0}, tx_hs_init{0};
  operator PeerTraffic() const;
};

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
  UdpBindPtr punched_socket;
  bool relayed = false;
  std::optional<DpInstant> last_rx_at, last_direct_rx_at, last_relay_rx_at;
  DpInstant last_initiation_at{};
  DpInstant session_since{};
  std::optional<PendingInitiation> pending_initiation;
  uint32_t burst_attempts = 0;
  std::optional<DpInstant> last_burst_at;
  std::optional<DpInstant> last_gate_log_at;
  std::optional<FilterInstant> last_drop_log_at;
  PeerCounters counters;  // counted without the table's lock
  std::optional<PeerPath<SocketAddr>> logged_path;
  std::optional<DpInstant> window_start;
  PeerTraffic window_counters;
  uint32_t rebuild_streak = 0;
  bool removed = false;  // left the table; threads holding it drop their work
};
using PeerEntryPtr = std::shared_ptr<PeerEntry>;

// A lookup that is built whole and then only read: (key, entry) pairs sorted by key in one
// block of memory. Of pairs added with equal keys the first counts.
template <class K, class Less = std::less<K>>
class PeerIndex {
 public:
  using Item = std::pair<K, PeerEntryPtr>;
  using const_iterator = typename std::vector<Item>::const_iterator;

  void reserve(size_t n) { items_.reserve(n); }
  // Lookups see what was added once `seal` ran.
  void add(const K& k, PeerEntryPtr e) { items_.emplace_back(k, std::move(e)); }
  void seal() {
    const Less less;
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const Item& a, const Item& b) { return less(a.first, b.first); });
    items_.erase(std::unique(items_.begin(), items_.end(),
                             [&](const Item& a, const Item& b) { return !less(a.first, b.first); }),
                 items_.end());
  }
  const_iterator find(const K& k) const {
    const Less less;
    auto it = std::lower_bound(items_.begin(), items_.end(), k,
                               [&](const Item& a, const K& b) { return less(a.first, b); });
    return it != items_.end() && !less(k, it->first) ? it : items_.end();
  }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<Item> items_;
};

// Static keys in their byte order, compared eight bytes at a time.
struct KeyLess {
  bool operator()(const wg::Key& a, const wg::Key& b) const;
};

// Peers by virtual id, with the lookups the packet paths use: by session index (the upper bits
// of every receiver index), by static key, and by overlay destination.
struct PeerTable {
  std::unordered_map<uint32_t, PeerEntryPtr> by_vid;
  std::unordered_map<uint32_t, PeerEntryPtr> by_session;
  PeerIndex<wg::Key, KeyLess> by_key;
  PeerIndex<Ipv4Addr> route_v4;  // ipv4 of addresses without my_source_ipv4
  PeerIndex<Ipv6Addr> route_v6;
  uint64_t session_changes = 0;  // sessions rebuilt in place (their index changed)
  // Makes the other lookups anew from by_vid.
  void reindex();
};

struct StunObservation {
  SocketAddr server;
  SocketAddr mapped;
  DpInstant at;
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
  TunDevicePtr tun;
  UdpBindPtr socket;
  std::unique_ptr<wg::InitiationResponder> responder;
  DataPlaneHooks hooks;

  // Held by set_peers from its look at the table to its update (taken before peers).
  Mutex set_peers_mu;
  // Guards the peer table and every entry in it (but for the entries' counters).
  mutable Mutex peers_mu;
  PeerTable peers GUARDED_BY(peers_mu);
  // Status readers waiting for the peers lock. The maintenance pass, which takes it again and
  // again in short holds, lets them in between two holds instead of taking it back at once.
  std::atomic<uint32_t> peers_readers_waiting{0};
  std::atomic<bool> stop{false};
  // Entries owed the handshake initiation set_peers promised them (new ones, and known ones
  // whose endpoints changed), made and sent by "wg-initiate" threads so that a large peer set
  // is taken without its X25519 work.
  struct Initiations {
    Mutex mu;
    std::deque<std::weak_ptr<PeerEntry>> todo GUARDED_BY(mu);
    size_t workers GUARDED_BY(mu) = 0;
  } initiations;
  // The status rows' inputs, kept from one reading to the next so that a large table is copied
  // into memory already in place (taken before peers).
  struct StatusScratch {
    Mutex mu;
    std::vector<PeerStatusInput> inputs GUARDED_BY(mu);
  } status_scratch;
  // Hands out session indexes.
  Mutex next_session_index_mu;
  uint32_t next_session_index GUARDED_BY(next_session_index_mu) = 1;
  StunState stun;
  MappingState mapping;
  ExitShared exit;
  RelayShared relay;
  // Frames the own hub addressed to this device, for "wg-relay-local".
  RelayFrameQueuePtr local_relay_queue = std::make_shared<RelayFrameQueue>(kRelayQueueFrames);
  // Decrypted packets on their way to the adapter: the receive thread decrypts while the
  // "wg-tun-write" threads write (and the system's stack processes) the previous ones, one per
  // four cores (one to four), each flow through one of them.
  AdapterPipes to_adapter{std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4), 4096};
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
    Mutex mu;
    std::vector<OwnedThread> threads GUARDED_BY(mu);
    size_t rx GUARDED_BY(mu) = SIZE_MAX;  // index of "wg-rx" in `threads`
    std::vector<OwnedThread> side GUARDED_BY(mu);
  } owned_threads;
  // Starts those threads (a test's starter may refuse one).
  ThreadStarter start_thread = start_owned_thread;
  // "wg-tx" and "wg-rx" start their crypto pools first and report here whether every thread of
  // it started; start-up waits for both reports.
  struct PoolStarts {
    Mutex mu;
    std::condition_variable_any cv;
    size_t reported GUARDED_BY(mu) = 0;
    std::optional<std::string> error GUARDED_BY(mu);
  } pool_starts;
  // The mappings this device added at the gateway, removed again when the tunnel stops.
  std::shared_ptr<OwnedMappings> owned_mappings = std::make_shared<OwnedMappings>();

  // When the guest filter last logged each denial.
  GuestDenialLog guest_denials;

  void log_line(const std::string& s) const {
    if (log) log(s);
  }
  const GuestCapLookup& guest_caps() const { return hooks.guest_caps ? *hooks.guest_caps : no_guest_caps(); }
  uint32_t take_session_index() EXCLUDES(next_session_index_mu);
  RelaySession relay_snapshot();
};

// --- pieces of the packet paths, also used by the relay and exit code ------------------

// Sends one datagram for a peer: to `endpoint` when given, else to every candidate; then
// through the own hub or, for an alive peer, as a Send frame through the relay in use.
void send_on_peer_paths(const UdpBind& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                        const std::optional<SocketAddr>& endpoint, const std::vector<SocketAddr>& candidates,
                        std::span<const uint8_t> datagram, bool alive);
// The same for a peer without an endpoint and a run of datagrams of `segment` bytes each (the
// last may be shorter) in `buf`: each path gets the run as one segmented send where it can.
void send_run_on_peer_paths(const UdpBind& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                            const std::vector<SocketAddr>& candidates, const uint8_t* buf, size_t total, size_t segment,
                            bool alive);

// The item lists of delivered jobs, emptied and handed back to the producing thread with their
// room, so that a job does not allocate its list.
template <class Item>
class JobLists {
 public:
  JobLists(size_t keep, size_t room) : pool_(keep), room_(room) {}
  std::vector<Item> take() {
    auto v = pool_.take_as_is();
    v.reserve(room_);
    return v;
  }
  void give(std::vector<Item>& v) {
    v.clear();
    pool_.give(std::move(v));
  }

 private:
  BasicBufferPool<std::vector<Item>> pool_;
  size_t room_;
};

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
PathAcceptance accept_datagram_path(PeerEntry& p, const SocketAddr& src, const UdpBindPtr& sock, bool punched,
                                    DpInstant now);

// Handles one WireGuard datagram received on `sock` (the main or a punched socket).
void handle_peer_datagram(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src,
                          const UdpBindPtr& sock, bool punched, uint64_t& delivered);

}  // namespace torvane::quenlet

namespace torvane::quenlet::dp_detail {

inline constexpr auto kAliveWindow = std::chrono::seconds(60);

// Starts one of the data plane's own threads, which release waits for; where it is among the
// owned ones, or why it could not be started.
Result<size_t> spawn_owned(DataPlaneShared& s, const std::string& name, std::function<void()> body);
// Starts a short-lived thread of the data plane (release waits for it too, up to its bound);
// fails when it cannot be started.
Status spawn_side(DataPlaneShared& s, const std::string& name, std::function<void()> body);
// Hands a thread started elsewhere (a relay client) to the data plane: release stops and
// waits for it like the short-lived ones; ended ones are reaped as new ones come.
void own_side_thread(DataPlaneShared& s, OwnedThread t);
// A loop's report of its crypto pool's start (the pool's start error, or none); false when the
// pool did not start and the loop is to end.
bool report_pool_start(DataPlaneShared& s, const std::optional<std::string>& error);

// For a thread that takes the peers lock again and again: waits while status readers wait for
// it (20 ms at most), so that they get it between two of its holds.
inline void let_readers_in(DataPlaneShared& s) {
  using namespace std::chrono_literals;
  for (auto waited = 0us; s.peers_readers_waiting.load() && waited < 20ms; waited += 100us)
    std::this_thread::sleep_for(100us);
}

inline bool peer_alive_now(const PeerEntry& p, DpInstant now) {
  return p.live || (p.last_rx_at && now - *p.last_rx_at < kAliveWindow);
}

inline void send_mapped(const UdpBind& sock, const wg::Bytes& d, const SocketAddr& to) {
  sock.send_to(d.data(), d.size(), nat64_map_target(to));
}

// The thread bodies.
void udp_receive_loop(DataPlaneSharedPtr s);               // "wg-rx"
void tun_transmit_loop(DataPlaneSharedPtr s);              // "wg-tx"
void tun_write_loop(DataPlaneSharedPtr s, size_t writer);  // "wg-tun-write", one per pipe of to_adapter
void relay_local_loop(DataPlaneSharedPtr s);               // "wg-relay-local"
void maintenance_thread(DataPlaneSharedPtr s);             // "wg-maint"

}  // namespace torvane::quenlet::dp_detail
