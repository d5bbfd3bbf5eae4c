/*
 * Switches the two exit roles of this device and keeps the shared exit state in step with them.
 * Turning consume on removes the old routes, picks the exit's IPv4 endpoint and the default
 * gateway under locks, lets the locks go for the probe, and records the new state only once the
 * IPv4 routes are in. Turning the gateway on or off swaps the NAT handle under its own lock. Both
 * operations take the exit state lock first and the peers or NAT lock inside it.
 */
#include "quenlet/src/wireguard/exit/exit_control.h"

#include <optional>
#include <utility>

#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/exit/exit_gateway.h"
#include "quenlet/src/wireguard/exit/exit_reply.h"

namespace torvane::quenlet {

namespace {

// Runs with the exit state lock held. The routes are undone with the endpoint recorded when they
// were made, since the peer's current one may have changed meanwhile.
void remove_consume_routes(DataPlaneShared& s, ExitState& x) {
  if (x.vpn_routes_applied) {
    x.vpn_routes_applied = false;
    if (s.net_config) {
      s.net_config->disable_vpn_consume(x.vpn_exit_endpoint);
      s.net_config->disable_vpn_consume_v6();
    }
  }
  x.vpn_consume_vid.reset();
  x.vpn_verified_at.reset();
}

}  // namespace

Status data_plane_set_vpn_consume(const DataPlaneSharedPtr& sp, std::optional<uint32_t> exit_vid, int probe_attempts) {
  DataPlaneShared& s = *sp;
  Ipv4Addr endpoint{}, gateway{};
  {
    auto exit = s.exit.state.lock();
    if (exit_vid && exit->vpn_consume_vid == exit_vid) return {};
    // What is in force goes first, so a failed switch leaves no consume routes behind.
    remove_consume_routes(s, *exit);
    if (!exit_vid) {
      s.log_line("data_plane: vpn consume mode off");
      return {};
    }
    {
      MutexLock pl(s.peers_mu);
      auto it = s.peers.by_vid.find(*exit_vid);
      if (it == s.peers.by_vid.end()) return fail("exit peer not in session set");
      const PeerEntry& e = *it->second;
      std::optional<SocketAddr> ep = e.current_endpoint;
      if (!ep && !e.endpoints.empty()) ep = e.endpoints.front();
      if (!ep || !ep->is_v4()) return fail("exit peer has no usable IPv4 endpoint yet");
      endpoint = ep->v4_addr();
    }
    // Without a net_config there is no gateway either, so the unchecked uses of net_config further
    // down are reached only when it is set.
    auto gw = s.net_config ? s.net_config->default_gateway_v4() : std::nullopt;
    if (!gw) return fail("no default gateway (offline?)");
    gateway = *gw;
  }
  s.log_line("data_plane: probing exit " + std::to_string(*exit_vid) + " before switching routes...");
  if (!probe_exit(s, s.overlay_ipv4, *exit_vid, probe_attempts)) {
    s.log_line("data_plane: exit did not relay a probe — NOT switching routes (internet left as-is)");
    return fail("exit is not relaying internet traffic yet — routes left unchanged");
  }
  if (auto st = s.net_config->enable_vpn_consume(s.overlay_ipv4, endpoint, gateway); !st.ok()) return st;
  if (auto st = s.net_config->enable_vpn_consume_v6(s.overlay_ipv6); !st.ok())
    s.log_line("data_plane: enable_vpn_consume_v6 failed (" + st.error() + ") — v4-only consume");
  // Taken again because it was released for the probe, which can wait 7.5 s at the default five
  // attempts of 1.5 s.
  auto exit = s.exit.state.lock();
  exit->vpn_consume_vid = exit_vid;
  exit->vpn_routes_applied = true;
  exit->vpn_exit_endpoint = endpoint;
  exit->vpn_verified_at = DpClock::now();
  s.log_line("data_plane: vpn consume mode ON via vid " + std::to_string(*exit_vid) + " (endpoint " +
             to_string(endpoint) + ") — relay verified");
  return {};
}

void data_plane_set_exit_gateway(const DataPlaneSharedPtr& sp, bool enabled) {
  DataPlaneShared& s = *sp;
  // The NAT going out is stopped and waited for after the locks are released: its replies
  // take the peers lock, which the receive path holds when it takes the NAT's.
  std::optional<usernat::UsernatHandle> old;
  // Declared after `old` and so destroyed before it: the old NAT handle goes only when this lock
  // is released too.
  auto exit = s.exit.state.lock();
  if (enabled == exit->exit_gateway_on) return;
  {
    auto nat = s.exit.nat.lock();
    old = std::exchange(*nat, std::nullopt);
    if (enabled) {
      nat->emplace(spawn_exit_nat_thread(make_exit_reply_batch_callback(sp), s.log));
      s.log_line("data_plane: exit gateway ON (userspace NAT)");
    } else {
      s.log_line("data_plane: exit gateway OFF");
    }
    // Set last: when the spawn throws, the flag stays false and a later call tries again.
    exit->exit_gateway_on = enabled;
  }
}

}  // namespace torvane::quenlet
