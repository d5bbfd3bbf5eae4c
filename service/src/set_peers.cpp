// set_peers: hands the peer list to the data plane, then makes the adapter carry exactly the
// secondary overlay addresses the peers expect as this device's source.
#include <algorithm>
#include <iterator>

#include "quenlet/src/wireguard/overlay.h"
#include "service/src/tunnel_platform.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

namespace {

uint64_t ms(TunnelClock::duration d) { return whole_ms(d); }

// The opening brace makes the size 1, so a larger size means an address came before; an empty set
// gives "{}".
std::string set_text(const std::set<Ipv4Addr>& s) {
  std::string out = "{";
  for (const Ipv4Addr& a : s) {
    if (out.size() > 1) out += ", ";
    out += to_string(a);
  }
  return out + "}";
}

std::optional<Ipv4Addr> source_of(const PeerConfig& p) {
  auto a = parse_ipv4(p.my_source_ipv4);
  if (!a || a->is_unspecified()) return std::nullopt;
  return a;
}

std::set<Ipv4Addr> minus(const std::set<Ipv4Addr>& a, const std::set<Ipv4Addr>& b) {
  std::set<Ipv4Addr> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

constexpr const char* kTag = "set_peers(#2): ";

}  // namespace

// Checks the list and builds the maps without a lock, records the wanted addresses under the state
// lock, then changes the adapter with only reconcile_lock held. An address that cannot be added is
// logged and the call still succeeds.
Status set_peers(ServiceShared& shared, const std::vector<PeerConfig>& peers) {
  namespace qp = quenlet::platform;
  TunnelPlatform& os = tunnel_platform();

  // Only overlay addresses go onto the adapter: any other one would shadow a host of the
  // underlay (the gateway, a loopback address) for this device.
  for (const PeerConfig& p : peers) {
    // This loop covers the whole list before anything changes, so one refused address leaves the
    // peers, maps and adapter as they were.
    if (auto a = source_of(p); a && !quenlet::is_overlay_ipv4(*a)) {
      shared.log(std::string(kTag) + "refused my_source_ipv4 " + to_string(*a) + " of peer " +
                 std::to_string(p.virtual_id) + " (not in the overlay range 100.64.0.0/10)");
      return fail("my_source_ipv4 " + to_string(*a) + " is not an overlay address (100.64.0.0/10)");
    }
  }

  size_t with_source = 0;
  std::set<Ipv4Addr> desired;
  CrossMeshMap cross;
  OwnPeerAddresses own;
  for (const PeerConfig& p : peers) {
    if (!p.my_source_ipv4.empty()) ++with_source;
    if (auto a = source_of(p)) {
      desired.insert(*a);
      cross[quenlet::overlay_ula_address(p.virtual_id)] = *a;
    } else {
      // A peer of the own account: the share server knows it by both overlay addresses.
      own.insert(quenlet::overlay_ula_address(p.virtual_id));
      if (auto v4 = parse_ipv4(p.ipv4)) own.insert(*v4);
    }
  }

  // Taken before the state lock and held while the plane takes the list, since the state lock is
  // released for that step.
  std::unique_lock<std::mutex> applying(shared.peers_apply_lock);
  TunnelGuard first = tunnel_lock(shared);
  if (first->tunnel.empty()) {
    tunnel_unlock(std::move(first));
    return fail(kTunnelNotStarted);
  }
  TunnelDataPlane* plane = first->tunnel.data_plane.get();
  const uint32_t own_vid = first->virtual_id.value_or(0);
  tunnel_unlock(std::move(first));
  // No start or stop replaces the data plane while peers_apply_lock is held.
  plane->set_peers(peers, own_vid);
  // The state lock is taken again before peers_apply_lock goes, so no other call can publish its
  // maps between this handover and the two replacements below.
  TunnelGuard g = tunnel_lock(shared);
  applying.unlock();
  shared.access->replace_cross_mesh_map(std::move(cross));
  shared.access->replace_own_account_peers(std::move(own));
  const std::set<Ipv4Addr> assigned = g->secondary_ipv4;
  // An unchanged set ends the call here, so the check of the primary address further down is
  // skipped too.
  if (desired == assigned) {
    tunnel_unlock(std::move(g));
    return {};
  }
  shared.log(std::string(kTag) + std::to_string(peers.size()) + " peers, " + std::to_string(with_source) +
             " with my_source, desired=" + set_text(desired) + ", assigned=" + set_text(assigned));
  const std::set<Ipv4Addr> to_add = minus(desired, assigned);
  const std::set<Ipv4Addr> to_remove = minus(assigned, desired);
  // Recorded ahead of the adapter work, so a call arriving meanwhile computes its differences
  // against this set.
  g->secondary_ipv4 = desired;
  shared.access->publish_secondary_ipv4(desired);
  const bool has_adapter = g->adapter != nullptr;
  const qp::NetLuid adapter = has_adapter ? g->adapter->luid : 0;
  const std::optional<Ipv4Addr> primary = g->address;
  const uint64_t generation = g->generation;
  tunnel_unlock(std::move(g));

  // Keeps the adapter changes of two calls apart. It is taken with the state lock released, and
  // the state lock is then taken only briefly inside it.
  std::lock_guard<std::mutex> reconcile(shared.reconcile_lock);
  const TunnelClock::time_point t0 = shared.clock();
  TunnelGuard check = tunnel_lock(shared);
  // A different generation means the tunnel changed while no state lock was held, so the saved
  // adapter index and differences may no longer fit it.
  const bool unchanged = check->generation == generation;
  tunnel_unlock(std::move(check));

  if (!unchanged || !has_adapter) {
    TunnelGuard back = tunnel_lock(shared);
    for (const Ipv4Addr& a : to_add) back->secondary_ipv4.erase(a);
    for (const Ipv4Addr& a : to_remove) back->secondary_ipv4.insert(a);
    shared.log(std::string(kTag) + "tunnel changed during secondary reconcile — skipped, will redo");
    tunnel_unlock(std::move(back));
    return {};
  }

  std::set<Ipv4Addr> failed;
  for (const Ipv4Addr& a : to_add) {
    if (auto st = os.add_secondary_ipv4(adapter, a); !st.ok()) {
      shared.log(std::string(kTag) + "add secondary " + to_string(a) + " failed: " + st.error());
      failed.insert(a);
    } else {
      shared.log(std::string(kTag) + "added secondary " + to_string(a));
    }
  }
  for (const Ipv4Addr& a : to_remove) os.remove_secondary_ipv4(adapter, a);
  if (primary) {
    // An error here is only logged; true means the address had to be added again, and false needs
    // no log line.
    auto live = os.ensure_ipv4_live(adapter, *primary, shared.log);
    if (!live.ok())
      shared.log(std::string(kTag) + "primary " + to_string(*primary) + " zombie repair FAILED: " + live.error());
    else if (live.value())
      shared.log(std::string(kTag) + "primary " + to_string(*primary) +
                 " was a ZOMBIE (config-only) — repaired by re-add");
  }
  shared.log(std::string(kTag) + "secondaries reconciled in " + std::to_string(ms(shared.clock() - t0)) + "ms (+" +
             std::to_string(to_add.size()) + " -" + std::to_string(to_remove.size()) +
             ", IP Helper, state lock not held)");

  // Only addresses that made it onto the adapter stay assigned, so the next call retries the rest.
  if (!failed.empty()) {
    TunnelGuard fix = tunnel_lock(shared);
    // Adapter work ran without the state lock, so the generation is compared again before the set
    // is corrected. Erasing a failed address makes the next call with the same list differ from
    // the assigned set and get past the early return.
    if (fix->generation == generation) {
      for (const Ipv4Addr& a : failed) fix->secondary_ipv4.erase(a);
      shared.access->publish_secondary_ipv4(fix->secondary_ipv4);
    }
    tunnel_unlock(std::move(fix));
  }
  return {};
}

}  // namespace torvane::service
