/*
 * Runs operations on the shared tunnel record under one mutex and times each guarded wait and hold
 * against a threshold. Commands take a guard, check the data plane slot, call the plane and
 * release the guard; with an empty slot they return a default or an error. Two operations, the
 * status read and the network change, call the plane after releasing the mutex. They hold
 * plane_readers shared from before the mutex until the call ends, which keeps the plane alive.
 * Background threads sit in a separately locked list that is reaped on each addition.
 */
#include "service/src/tunnel_state.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/hex.h"
#include "service/src/log.h"

namespace torvane::service {

// Rounding down means a hold of 299.9 ms gives 299 and stays below the 300 ms report threshold.
uint64_t whole_ms(TunnelClock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ServiceShared::ServiceShared() : log([](std::string_view t) { log_line(t); }), clock(&TunnelClock::now) {}

ServiceSharedPtr make_service_shared() { return std::make_shared<ServiceShared>(); }

// Moving lock_ leaves the source without ownership, so its destructor finds nothing to release and
// the hold is reported once.
TunnelGuard::TunnelGuard(TunnelGuard&& o) noexcept
    : shared_(o.shared_), lock_(std::move(o.lock_)), site_(o.site_), acquired_(o.acquired_) {}

TunnelGuard::~TunnelGuard() { release(); }

// Safe to reach twice: after tunnel_unlock the destructor returns at the ownership check. The
// report is written while the mutex is still held, so the log sink must not take the tunnel lock.
void TunnelGuard::release() {
  if (!lock_.owns_lock()) return;
  uint64_t held = whole_ms(shared_->clock() - acquired_);
  if (held >= static_cast<uint64_t>(kLockReportThreshold.count()))
    shared_->log("state lock: held " + std::to_string(held) + "ms by tunnel_state:" + std::to_string(site_));
  lock_.unlock();
}

TunnelGuard tunnel_lock(ServiceShared& shared, SourceLocation site) {
  TunnelClock::time_point t0 = shared.clock();
  std::unique_lock<std::mutex> lk(shared.tunnel_mutex);
  uint64_t waited = whole_ms(shared.clock() - t0);
  if (waited >= static_cast<uint64_t>(kLockReportThreshold.count()))
    shared.log("state lock: tunnel_state:" + std::to_string(site.line()) + " waited " + std::to_string(waited) +
               "ms for it");
  // The clock is read again here, so time spent writing the wait report does not count as part of
  // the hold.
  return TunnelGuard(shared, std::move(lk), site.line(), shared.clock());
}

void tunnel_unlock(TunnelGuard&& guard) { guard.release(); }

void keep_background(ServiceShared& shared, OwnedThread t) {
  std::vector<OwnedThread> ended;  // joined after the lock is released
  {
    auto held = shared.background.lock();
    auto& v = *held;
    // Running threads move to the front in their old order; the ended tail goes to `ended`, whose
    // destructor runs after the inner scope has dropped the list lock.
    auto keep = std::stable_partition(v.begin(), v.end(), [](const OwnedThread& o) { return o.running(); });
    std::move(keep, v.end(), std::back_inserter(ended));
    v.erase(keep, v.end());
    if (t.running()) v.push_back(std::move(t));
  }
}

void release_background(ServiceShared& shared, std::chrono::milliseconds bound, const LogSink& log) {
  // The list is swapped for an empty one, so the waiting below happens without the list lock.
  std::vector<OwnedThread> threads = shared.background.with([](auto& v) { return std::exchange(v, {}); });
  // One deadline serves all threads: with a bound of 2000 ms, if the first takes 1500 the second
  // gets about 500, and any after the deadline get 0.
  const auto deadline = TunnelClock::now() + bound;
  for (OwnedThread& t : threads) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TunnelClock::now());
    t.release(std::max(left, std::chrono::milliseconds(0)), log);
  }
}

TunnelStatusSnapshot tunnel_status(ServiceShared& shared, std::vector<quenlet::PeerStatus> rows) {
  // The peer rows are read without the tunnel lock: a large table takes a while, and set_peers
  // and the other commands go on meanwhile. plane_readers keeps the data plane in place.
  std::shared_lock<std::shared_mutex> reading(shared.plane_readers);
  TunnelGuard g = tunnel_lock(shared);
  TunnelStatusSnapshot s;
  // The raw pointer stays valid after the unlock because a stop needs plane_readers exclusively
  // before it resets the slot.
  TunnelDataPlane* plane = g->tunnel.data_plane.get();
  if (g->address) s.address = to_string(*g->address);
  s.error = g->last_error;
  s.virtual_id = g->virtual_id;
  s.tunnel_active = g->session != nullptr;
  tunnel_unlock(std::move(g));
  s.peers = std::move(rows);
  s.peers.clear();
  if (plane) plane->peer_status_rows(s.peers);
  return s;
}

ExitStateSnapshot tunnel_exit_state(ServiceShared& shared) {
  TunnelGuard g = tunnel_lock(shared);
  ExitStateSnapshot s;
  if (!g->tunnel.empty()) s = g->tunnel.data_plane->exit_state();
  tunnel_unlock(std::move(g));
  return s;
}

std::optional<RelayServingInfo> relay_serving_info(ServiceShared& shared) {
  std::lock_guard<std::mutex> lk(shared.tunnel_mutex);
  ServiceTunnelState& st = shared.tunnel_state;
  if (st.tunnel.empty()) return std::nullopt;
  auto snap = st.tunnel.data_plane->relay_serving_snapshot();
  if (!snap) return std::nullopt;
  return RelayServingInfo{snap->external_port, hex_encode(snap->cert_fp)};
}

void tunnel_network_changed(ServiceShared& shared) {
  // Every peer's new initiation is made in it: without the tunnel lock, as the status rows.
  std::shared_lock<std::shared_mutex> using_plane(shared.plane_readers);
  TunnelGuard g = tunnel_lock(shared);
  TunnelDataPlane* plane = g->tunnel.data_plane.get();
  tunnel_unlock(std::move(g));
  if (plane) plane->network_changed();
}

Status tunnel_set_vpn_consume(ServiceShared& shared, std::optional<uint32_t> exit_virtual_id) {
  TunnelGuard g = tunnel_lock(shared);
  Status r = fail(kTunnelNotStarted);
  // The call runs under the tunnel lock, so the slot cannot be emptied between the check and the
  // call.
  if (!g->tunnel.empty()) r = g->tunnel.data_plane->set_vpn_consume(exit_virtual_id);
  tunnel_unlock(std::move(g));
  return r;
}

Status tunnel_set_exit_gateway(ServiceShared& shared, bool enabled) {
  TunnelGuard g = tunnel_lock(shared);
  Status r = fail(kTunnelNotStarted);
  if (!g->tunnel.empty()) r = g->tunnel.data_plane->set_exit_gateway(enabled);
  tunnel_unlock(std::move(g));
  return r;
}

Result<bool> tunnel_set_relay_allowlist(ServiceShared& shared, RelayAllowlist allowlist) {
  TunnelGuard g = tunnel_lock(shared);
  Result<bool> changed = fail(kTunnelNotStarted);
  if (!g->tunnel.empty()) changed = g->tunnel.data_plane->set_relay_allowlist(std::move(allowlist));
  tunnel_unlock(std::move(g));
  return changed;
}

Status tunnel_set_relay_candidates(ServiceShared& shared, std::vector<RelayCandidate> candidates) {
  TunnelGuard g = tunnel_lock(shared);
  Status r = fail(kTunnelNotStarted);
  if (!g->tunnel.empty()) {
    g->tunnel.data_plane->set_relay_candidates(std::move(candidates));
    // The plane's call returns nothing, so success is set here to replace the initial error.
    r = {};
  }
  tunnel_unlock(std::move(g));
  return r;
}

}  // namespace torvane::service
