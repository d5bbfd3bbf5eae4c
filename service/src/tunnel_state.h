#pragma once
// The tunnel state that the IPC threads, the autostart thread and the network watch share:
// one record behind the tunnel lock (whose waits and holds of 300 ms or more are logged with
// their call site), the reconcile lock of set_peers, and the operations that read the tunnel
// or steer its running data plane.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/ip_addr.h"
#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "common/source_location.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/peer_status.h"
#include "service/src/access_tables.h"
#include "service/src/ipc/records.h"
#include "service/src/service_shared.h"

namespace torvane::quenlet::platform {
class TunSession;
struct TunAdapter;
}  // namespace torvane::quenlet::platform

namespace torvane::service {

struct BackupEngine;  // backup/engine.h

using TunnelClock = std::chrono::steady_clock;

constexpr const char* kTunnelNotStarted = "tunnel not started";

// A duration in whole milliseconds, rounded down (0 when negative), as the tunnel logs it.
uint64_t whole_ms(TunnelClock::duration d);
constexpr std::chrono::milliseconds kLockReportThreshold{300};

struct ExitStateSnapshot {
  bool exit_gateway_enabled = false;
  std::optional<uint32_t> vpn_consume_vid;
};

struct RelayServingSnapshot {
  uint16_t external_port = 0;
  std::array<uint8_t, 32> cert_fp{};
};

// The running data plane as the tunnel operations use it. The tunnel start puts one in the
// slot; destroying it releases the data plane (its threads are told to end, VPN consume and
// the exit gateway are undone). Each call takes the data plane's own locks inside.
class TunnelDataPlane {
 public:
  virtual ~TunnelDataPlane() = default;
  // The status rows into `rows` (emptied first; its memory is the caller's to keep).
  virtual void peer_status_rows(std::vector<quenlet::PeerStatus>& rows) = 0;
  virtual ExitStateSnapshot exit_state() = 0;
  virtual std::optional<RelayServingSnapshot> relay_serving_snapshot() = 0;
  virtual void network_changed() = 0;
  // Success, or the data plane's error text.
  virtual Status set_vpn_consume(std::optional<uint32_t> exit_virtual_id) = 0;
  // Success, or the data plane's error text.
  virtual Status set_exit_gateway(bool enabled) = 0;
  // True when the new allowlist differs from the one in force.
  virtual bool set_relay_allowlist(RelayAllowlist allowlist) = 0;
  virtual void set_relay_candidates(std::vector<RelayCandidate> candidates) = 0;

  // What set_peers and get_wg_info use (set_peers under peers_apply_lock, the others under
  // the tunnel lock).
  virtual void set_peers(const std::vector<PeerConfig>& /*peers*/, uint32_t /*own_virtual_id*/) {}
  virtual uint8_t reachability_grade() { return 0; }
  // The public UDP address learned through STUN.
  virtual std::optional<quenlet::SocketAddr> reflexive_address() { return std::nullopt; }
  // The external port of a router's UDP port mapping, while one is granted.
  virtual std::optional<uint16_t> udp_port_mapping() { return std::nullopt; }
  virtual bool mapping_candidate_blocked() { return false; }
};

// The tunnel slot: empty, or the running data plane, which it owns.
struct TunnelSession {
  std::unique_ptr<TunnelDataPlane> data_plane;
  bool empty() const { return !data_plane; }
};

using TunSessionPtr = std::shared_ptr<quenlet::platform::TunSession>;
using TunAdapterPtr = std::shared_ptr<const quenlet::platform::TunAdapter>;

struct ServiceTunnelState {
  std::optional<std::string> last_error;  // of the last failed start
  std::optional<uint32_t> virtual_id;     // of the started tunnel
  TunnelSession tunnel;
  std::set<Ipv4Addr> secondary_ipv4;  // put on the adapter by set_peers
  TunSessionPtr session;              // the running packet session
  TunAdapterPtr adapter;              // kept (parked) by a stop
  std::weak_ptr<quenlet::platform::TunSession> previous_session;
  uint64_t generation = 0;  // +1 at every successful start and every stop
  std::optional<Ipv4Addr> address;
  std::optional<std::pair<Ipv4Addr, Ipv6Addr>> configured;
};

// Created once per service run; lives until the process ends.
struct ServiceShared {
  ServiceShared();

  std::mutex tunnel_mutex;  // the tunnel lock: take it through tunnel_lock
  ServiceTunnelState tunnel_state;
  std::mutex reconcile_lock;  // held only by set_peers, always before the tunnel lock
  // Held by set_peers while the data plane takes a peer list without the tunnel lock (a large
  // list takes a while; status requests go on meanwhile), and by tunnel starts and stops
  // around replacing the data plane, so it outlives every such call. Taken before the tunnel
  // lock; never together with reconcile_lock.
  std::mutex peers_apply_lock;
  // Held shared by status readers that use the data plane without the tunnel lock, and
  // exclusively by tunnel starts and stops around replacing it (after peers_apply_lock, before
  // the tunnel lock).
  std::shared_mutex plane_readers;

  // The access tables of this run, read by the share server and the data plane.
  const AccessTablesPtr access = std::make_shared<AccessTables>();
  // Short-lived threads of the run (firewall installers), reaped as new ones come and waited
  // for when the service work ends.
  Guarded<std::vector<OwnedThread>> background;

  // Where the lock reports and the tunnel operations log (the service log), and the
  // monotonic clock they measure with; tests replace both.
  LogSink log;
  std::function<TunnelClock::time_point()> clock;

  // The backup engine of this run, created with its worker on first use (backup_engine_of);
  // its end stops the worker. Declared last, so the worker ends before the rest goes.
  std::once_flag backup_once;
  std::atomic<bool> backup_created{false};
  std::shared_ptr<BackupEngine> backup;
};

// The held tunnel lock. Releasing it (tunnel_unlock, or the guard's end when a failure
// unwinds) reports a hold of 300 ms or more.
class TunnelGuard {
 public:
  TunnelGuard(TunnelGuard&& o) noexcept;
  TunnelGuard& operator=(TunnelGuard&&) = delete;
  ~TunnelGuard();

  ServiceTunnelState& operator*() const { return shared_->tunnel_state; }
  ServiceTunnelState* operator->() const { return &shared_->tunnel_state; }
  uint32_t site() const { return site_; }

 private:
  friend TunnelGuard tunnel_lock(ServiceShared&, SourceLocation);
  friend void tunnel_unlock(TunnelGuard&&);
  TunnelGuard(ServiceShared& s, std::unique_lock<std::mutex> lk, uint32_t site, TunnelClock::time_point at)
      : shared_(&s), lock_(std::move(lk)), site_(site), acquired_(at) {}
  void release();

  ServiceShared* shared_;
  std::unique_lock<std::mutex> lock_;
  uint32_t site_;
  TunnelClock::time_point acquired_;
};

// Blocks until the tunnel lock is held; logs "state lock: tunnel_state:{site} waited {}ms for
// it" after a wait of 300 ms or more. The site is the calling statement's line.
TunnelGuard tunnel_lock(ServiceShared& shared, SourceLocation site = SourceLocation::current());
// Releases it; logs "state lock: held {}ms by tunnel_state:{site}" after a hold of 300 ms or more.
void tunnel_unlock(TunnelGuard&& guard);

// Keeps `t` among the run's background threads (and joins those that have ended).
void keep_background(ServiceShared& shared, OwnedThread t);
// Stops and waits for the background threads, at most `bound` in all; one still running past
// it is let go with a line to `log`.
void release_background(ServiceShared& shared, std::chrono::milliseconds bound, const LogSink& log);

// ---- status and data-plane commands ----

struct TunnelStatusSnapshot {
  std::vector<quenlet::PeerStatus> peers;
  std::optional<std::string> address;
  std::optional<std::string> error;
  std::optional<uint32_t> virtual_id;
  bool tunnel_active = false;
};

struct RelayServingInfo {
  uint16_t external_port = 0;
  std::string cert_fp;  // 64 lower-case hexadecimal digits
};

// The peer rows are written into `rows` (its memory reused), which becomes the snapshot's.
TunnelStatusSnapshot tunnel_status(ServiceShared& shared, std::vector<quenlet::PeerStatus> rows = {});
ExitStateSnapshot tunnel_exit_state(ServiceShared& shared);
// Takes the tunnel lock without the reports.
std::optional<RelayServingInfo> relay_serving_info(ServiceShared& shared);
void tunnel_network_changed(ServiceShared& shared);
// Each: "tunnel not started" with an empty slot, else the data plane's answer.
[[nodiscard]] Status tunnel_set_vpn_consume(ServiceShared& shared, std::optional<uint32_t> exit_virtual_id);
[[nodiscard]] Status tunnel_set_exit_gateway(ServiceShared& shared, bool enabled);
// The changed flag.
[[nodiscard]] Result<bool> tunnel_set_relay_allowlist(ServiceShared& shared, RelayAllowlist allowlist);
[[nodiscard]] Status tunnel_set_relay_candidates(ServiceShared& shared, std::vector<RelayCandidate> candidates);

// ---- tunnel start and stop, WireGuard info and set_peers ----

struct StartResult {
  std::optional<Ipv4Addr> address;  // the overlay IPv4 address, or
  std::string error;                // the failure text
};
StartResult start_tunnel(ServiceShared& shared, uint32_t virtual_id, const std::string& wintun_dll_path,
                         const std::string& my_ipv4);
void stop_tunnel(ServiceShared& shared);

struct WgInfoResult {
  std::string wg_public_key;
  std::vector<std::string> candidates;
  uint8_t reachability_grade = 0;
};
// The info, or "wg key load failed: {}".
Result<WgInfoResult> wg_info(ServiceShared& shared);
// The UDP port of get_wg_info: load_or_assign_wg_port, 51820 when that fails.
uint16_t wg_info_udp_port();
// Success or "tunnel not started".
Status set_peers(ServiceShared& shared, const std::vector<PeerConfig>& peers);

}  // namespace torvane::service
