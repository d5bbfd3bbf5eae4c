// stop_tunnel: stops the data plane, gives up the session, strips the parked adapter's
// addresses (IPv6 link-local ones stay) and removes the autostart record.
#include "service/src/autostart.h"
#include "service/src/tunnel_platform.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

namespace {
uint64_t ms(TunnelClock::duration d) { return whole_ms(d); }
bool is_v6_link_local(const IpAddr& a) { return is_v6(a) && std::get<Ipv6Addr>(a).is_link_local(); }
}  // namespace

// Works without a running session too: the slot reset does nothing when empty, while the address
// strip, table clearing and autostart removal still run. The adapter pointer is kept, so a later
// start can find it.
void stop_tunnel(ServiceShared& shared) {
  namespace qp = quenlet::platform;
  TunnelPlatform& os = tunnel_platform();
  const TunnelClock::time_point t0 = shared.clock();
  // The order is peers_apply_lock, plane_readers, then the tunnel lock. The first two wait out
  // calls that use the data plane without the tunnel lock; resetting the slot earlier would
  // destroy it under them.
  std::lock_guard<std::mutex> no_peers_apply(shared.peers_apply_lock);
  std::unique_lock<std::shared_mutex> no_readers(shared.plane_readers);
  TunnelGuard g = tunnel_lock(shared);
  // Covers the wait for all three locks, unlike the report in tunnel_lock, which times only the
  // last.
  const uint64_t lock_wait = ms(shared.clock() - t0);
  const bool had_session = g->session != nullptr;

  g->tunnel.data_plane.reset();
  if (g->adapter) os.clear_peer_routes(g->adapter->luid);
  if (g->session) {
    // previous_session is a weak pointer: it can show whether another holder still keeps the old
    // session alive, without prolonging its life.
    g->previous_session = g->session;
    g->session.reset();
  }
  g->virtual_id.reset();
  g->address.reset();
  ++g->generation;

  const TunnelClock::time_point strip_start = shared.clock();
  uint64_t stripped = 0;
  if (g->adapter) {
    const qp::NetLuid luid = g->adapter->luid;
    // A failed listing is logged and the stop carries on, so the state below is still cleared.
    auto listed = os.list_addresses(luid);
    if (!listed.ok()) {
      shared.log("stop_tunnel: listing adapter addresses failed (" + listed.error() + ") — leaving them");
    } else {
      for (const qp::UnicastAddress& u : listed.value()) {
        if (is_v6_link_local(u.address)) continue;
        qp::AddrOp r = os.delete_address(luid, u.address, u.prefix_len);
        if (r.outcome == qp::AddrOutcome::Done) {
          ++stripped;
        } else if (r.outcome != qp::AddrOutcome::NotFound) {
          std::string where = to_string(u.address) + "/" + std::to_string(u.prefix_len);
          shared.log("stop_tunnel: removing " + where + " failed (" +
                     qp::delete_address_failure(u.address, u.prefix_len, r.os_error) + ")");
        }
      }
    }
  }
  g->secondary_ipv4.clear();
  g->configured.reset();
  // Empties the published tables as well, since they are held in shared.access, apart from the
  // record cleared above.
  shared.access->publish_secondary_ipv4({});
  shared.access->replace_cross_mesh_map({});
  const uint64_t strip_ms = ms(shared.clock() - strip_start);

  remove_autostart(os.data_dir());

  if (had_session)
    shared.log("stop_tunnel: done in " + std::to_string(ms(shared.clock() - t0)) + "ms (lock wait " +
               std::to_string(lock_wait) + "ms, adapter parked, " + std::to_string(stripped) +
               " address(es) stripped in " + std::to_string(strip_ms) + "ms)");
  tunnel_unlock(std::move(g));
}

}  // namespace torvane::service
