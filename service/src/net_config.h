#pragma once
// The network settings of the tunnel adapter "Torvane" on this host: routes over rtnetlink,
// DNS through systemd-resolved (resolvectl), the kernel NAT through nftables.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenlet/src/wireguard/net_config.h"
#include "quenlet/src/tun/platform/ip_helper.h"
#include "service/src/command_runner.h"

namespace torvane::service {

inline constexpr const char* kAdapterName = "Torvane";
inline constexpr uint32_t kConsumeMtu = 1280;

// The system operations the network settings rest on. The defaults are the rtnetlink layer,
// the command runner and the real machine; tests replace single entries.
struct NetConfigOps {
  using NetLuid = quenlet::platform::NetLuid;
  std::function<quenlet::platform::IpResult<std::vector<quenlet::platform::RouteRow>>(NetLuid, const IpAddr&, uint8_t)>
      find_routes;
  std::function<quenlet::platform::IpResult<uint32_t>(NetLuid, const IpAddr&, uint8_t)> delete_routes;
  // delete_routes for many destinations of one family, the table read once.
  std::function<quenlet::platform::IpResult<uint32_t>(NetLuid, const std::set<IpAddr>&, uint8_t)> delete_routes_to;
  std::function<quenlet::platform::IpResult<bool>(NetLuid, const IpAddr&, uint8_t, const IpAddr&, uint32_t)>
      replace_route;
  // replace_route for many destinations of one family: those that failed, with their texts.
  std::function<std::vector<std::pair<IpAddr, std::string>>(NetLuid, const std::vector<IpAddr>&, uint8_t, const IpAddr&,
                                                            uint32_t)>
      replace_routes;
  std::function<quenlet::platform::IpResult<std::vector<quenlet::platform::UnicastAddress>>(NetLuid)> list_addresses;
  std::function<quenlet::platform::IpStatus(NetLuid, uint32_t)> set_mtu;
  // Every interface of the host (its index).
  std::function<std::vector<NetLuid>()> interfaces;
  std::function<CommandOutcome(const std::string&, const std::vector<std::string>&)> run;
  // A program run with a text on standard input (nft scripts).
  std::function<CommandOutcome(const std::string&, const std::vector<std::string>&, const std::string&)> run_input;
  // Whether systemd-resolved answers on this host.
  std::function<bool()> resolved_running;
  // Per-interface IPv4 settings (forwarding).
  std::string ipv4_conf_dir = "/proc/sys/net/ipv4/conf";
};

// The IPv4 default route with the lowest metric over all interfaces, when there is one.
std::optional<quenlet::platform::RouteRow> best_default_route_v4(const NetConfigOps& ops);

NetConfigOps default_net_config_ops();

// Removes every peer host route from the adapter: the /32 routes into the overlay's IPv4
// range and the /128 routes into its IPv6 prefix that add_peer_route(_v6) made. Run when a
// data plane goes (tunnel stop) and before a new one starts, so that no route of an earlier
// peer set, or of a service that was killed, stays behind. Returns how many went.
uint32_t clear_peer_routes(quenlet::platform::NetLuid luid);

// The NetConfig of the adapter with this interface index.
quenlet::NetConfigPtr make_net_config(quenlet::platform::NetLuid luid, NetConfigOps ops = default_net_config_ops());

}  // namespace torvane::service
