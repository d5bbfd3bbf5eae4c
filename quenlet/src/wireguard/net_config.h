#pragma once
// The operating-system network settings around the tunnel adapter, as the data plane changes
// them: VPN consume routes and DNS, MTU, per-peer host routes, the default gateway, and the
// kernel-NAT forwarding operations. The service implements it for the adapter it brought up
// and hands one shared object to the data plane, which is its only caller.
//
// The operations keep no state of their own (which exit endpoint is pinned is the caller's to
// remember); any thread may call them, and each blocks for the time of its system work.
// Methods are declared in a fixed slot order; keep it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ip_addr.h"
#include "common/result.h"

namespace torvane::quenlet {

// Success or the failure text.
using NetStatus = Status;

// Result of install_exit_nat_feature.
struct ExitNatFeatureResult {
  bool restart_needed = false;
  NetStatus error;  // set on failure; restart_needed is then meaningless
};

class NetConfig {
 public:
  virtual ~NetConfig() = default;

  // 1. Next hop of the IPv4 default route with the lowest metric; nullopt when there is no
  //    default route or it has no gateway (on-link).
  virtual std::optional<Ipv4Addr> default_gateway_v4() = 0;
  // 2. Kernel NAT for the overlay's IPv4 range with forwarding on (no caller in the system).
  virtual NetStatus enable_exit_nat() = 0;
  // 3. Removes the kernel NAT and undoes the forwarding that enable_exit_nat turned on.
  virtual void disable_exit_nat() = 0;
  // 4. VPN consume on: pins `endpoint`/32 via `gateway`, adds 0.0.0.0/1 and 128.0.0.0/1 on the
  //    adapter through `next_hop` (the device's own overlay IPv4), MTU 1280 and public DNS.
  //    Fails on the pin or a split route, after removing what this call added.
  virtual NetStatus enable_vpn_consume(const Ipv4Addr& next_hop, const Ipv4Addr& endpoint, const Ipv4Addr& gateway) = 0;
  // 5. VPN consume off: removes the split routes and the pin of `endpoint`, DNS back to
  //    automatic, MTU stays 1280. Reports nothing; harmless when nothing is set.
  virtual void disable_vpn_consume(const Ipv4Addr& endpoint) = 0;
  // 6. ::/1 and 8000::/1 on the adapter through `next_hop` (own overlay IPv6), metric 1.
  virtual NetStatus enable_vpn_consume_v6(const Ipv6Addr& next_hop) = 0;
  // 7. Removes ::/1 and 8000::/1 from the adapter. Reports nothing.
  virtual void disable_vpn_consume_v6() = 0;
  // 8. Whether router port mapping (NAT-PMP, UPnP) may be tried.
  virtual bool port_mapping_enabled() = 0;
  // 9. Whether the kernel NAT of enable_exit_nat can be used on this machine.
  virtual bool exit_nat_available() = 0;
  // 10. Makes the kernel NAT available.
  virtual ExitNatFeatureResult install_exit_nat_feature() = 0;
  // 11. Host route `dest`/32 on the adapter through `next_hop` (own overlay IPv4), metric 1;
  //     a route with another next hop is replaced, the same route counts as success.
  virtual NetStatus add_peer_route(const Ipv4Addr& dest, const Ipv4Addr& next_hop) = 0;
  // 12. Removes the host route `dest`/32 from the adapter. Reports nothing.
  virtual void remove_peer_route(const Ipv4Addr& dest) = 0;
  // 13. As add_peer_route, for `dest`/128.
  virtual NetStatus add_peer_route_v6(const Ipv6Addr& dest, const Ipv6Addr& next_hop) = 0;
  // 14. As remove_peer_route, for `dest`/128.
  virtual void remove_peer_route_v6(const Ipv6Addr& dest) = 0;
  // 15. remove_peer_route and remove_peer_route_v6 for many destinations at once, in time
  //     linear in their number. Reports nothing.
  virtual void remove_peer_routes(const std::vector<Ipv4Addr>& v4, const std::vector<Ipv6Addr>& v6) {
    for (const auto& a : v4) remove_peer_route(a);
    for (const auto& a : v6) remove_peer_route_v6(a);
  }
  // 16. add_peer_route for every `v4` through `next_hop` and add_peer_route_v6 for every `v6`
  //     through `next_hop6`, in time linear in their number. Result: the destinations that
  //     failed, with their failure texts.
  virtual std::vector<std::pair<IpAddr, std::string>> add_peer_routes(const std::vector<Ipv4Addr>& v4,
                                                                      const Ipv4Addr& next_hop,
                                                                      const std::vector<Ipv6Addr>& v6,
                                                                      const Ipv6Addr& next_hop6) {
    std::vector<std::pair<IpAddr, std::string>> failed;
    for (const auto& a : v4)
      if (auto st = add_peer_route(a, next_hop); !st.ok()) failed.emplace_back(a, st.error());
    for (const auto& a : v6)
      if (auto st = add_peer_route_v6(a, next_hop6); !st.ok()) failed.emplace_back(a, st.error());
    return failed;
  }
};

using NetConfigPtr = std::shared_ptr<NetConfig>;

}  // namespace torvane::quenlet
