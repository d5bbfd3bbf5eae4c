/*
 * Sets up and takes down the routes, DNS servers and MTU that one tunnel adapter needs, both for
 * sending all traffic through an exit and for reaching single peers. LinuxNetConfig does this
 * through NetConfigOps, a table of functions that default_net_config_ops fills with the real
 * system calls and that a caller may fill differently. Turning the exit on pins the route to its
 * endpoint first, then moves the traffic, then sets MTU and DNS; turning it off removes these
 * routes and reverts DNS. clear_peer_routes works without the table and calls the platform
 * directly.
 */
#include "service/src/net_config.h"

#include <net/if.h>
#include <sys/stat.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "quenlet/src/wireguard/inbound_filter.h"
#include "service/src/exit_gateway.h"
#include "service/src/log.h"
#include "service/src/nft_script.h"
#include "common/text_util.h"

namespace torvane::service {

namespace ip = quenlet::platform;
using quenlet::NetStatus;

namespace {

// With prefix length 0 this is the destination of the IPv4 default route.
const Ipv4Addr kV4Any{};
// The two /1 halves together cover every IPv4 address. The longest prefix wins, so they take
// traffic from the host's /0 default route without replacing it, and deleting them brings it back
// into use.
const Ipv4Addr kSplitLow = Ipv4Addr::from_u32(0x00000000);   // 0.0.0.0/1
const Ipv4Addr kSplitHigh = Ipv4Addr::from_u32(0x80000000);  // 128.0.0.0/1
const Ipv6Addr kSplitLow6{};                                 // ::/1
const Ipv6Addr kSplitHigh6{{0x80}};                          // 8000::/1

// When the addresses cannot be listed, the answer is no.
bool is_own_address(const NetConfigOps& ops, ip::NetLuid luid, const IpAddr& a) {
  auto addrs = ops.list_addresses(luid);
  if (!addrs) return false;
  for (const auto& u : addrs.value())
    if (u.address == a) return true;
  return false;
}

bool prefix_contains(const Ipv4Addr& net, uint8_t len, const Ipv4Addr& a) {
  if (len == 0) return true;
  if (len > 32) return false;
  // len 10 gives the mask 0xFFC00000. Length 32 is handled apart because shifting a 32-bit value
  // by 32 is undefined.
  uint32_t mask = len == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
  return (net.to_u32() & mask) == (a.to_u32() & mask);
}

// The interface through which `gateway` is reached: the one whose default route names it,
// else the one with an on-link IPv4 prefix holding it.
std::optional<ip::NetLuid> gateway_interface(const NetConfigOps& ops, const Ipv4Addr& gateway) {
  // The lowest metric wins; on a tie the first route found stays.
  std::optional<ip::RouteRow> best;
  for (ip::NetLuid l : ops.interfaces()) {
    auto rows = ops.find_routes(l, IpAddr{kV4Any}, 0);
    if (!rows) continue;
    for (const auto& r : rows.value())
      if (r.next_hop == IpAddr{gateway} && (!best || r.metric < best->metric)) best = r;
  }
  if (best) return best->luid;
  // Reached only when no default route names the gateway. Addresses with a /32 prefix are passed
  // over, as they have no other host on their link, and the first interface that matches is taken.
  for (ip::NetLuid l : ops.interfaces()) {
    auto addrs = ops.list_addresses(l);
    if (!addrs) continue;
    for (const auto& u : addrs.value())
      if (is_v4(u.address) && u.prefix_len < 32 &&
          prefix_contains(std::get<Ipv4Addr>(u.address), u.prefix_len, gateway))
        return l;
  }
  return std::nullopt;
}

// luid_ is used as the kernel's interface index: ifname() passes it to if_indextoname, and the
// default operations list interfaces by that index.
class LinuxNetConfig final : public quenlet::NetConfig {
 public:
  LinuxNetConfig(ip::NetLuid luid, NetConfigOps ops) : luid_(luid), ops_(std::move(ops)) {}

  std::optional<Ipv4Addr> default_gateway_v4() override {
    // Only the best default route is looked at. If it has no usable next hop the result is empty,
    // even when a route with a higher metric has one.
    auto best = best_default_route_v4(ops_);
    if (!best || !is_v4(best->next_hop)) return std::nullopt;
    Ipv4Addr hop = std::get<Ipv4Addr>(best->next_hop);
    // On-link default routes (no gateway) have no next hop to offer.
    if (hop.is_unspecified() || is_own_address(ops_, best->luid, best->next_hop)) return std::nullopt;
    return hop;
  }

  // The `service::` prefix is needed: inside the class the plain name would find this member
  // instead of the free function.
  NetStatus enable_exit_nat() override { return service::enable_exit_nat(ops_, luid_); }
  void disable_exit_nat() override { service::disable_exit_nat(ops_); }

  // The pin must be in place before the split routes. Packets to the exit endpoint would otherwise
  // match a /1 route and go into the adapter that needs them to reach the exit; the /32 is longer
  // than /1 and keeps them on the real gateway. A missing interface or a failed pin returns before
  // any split route is made.
  NetStatus enable_vpn_consume(const Ipv4Addr& next_hop, const Ipv4Addr& endpoint, const Ipv4Addr& gateway) override {
    const std::string pin_text = to_string(endpoint) + "/32";
    // A pin left by an earlier exit on another interface goes first.
    remove_endpoint_pins(endpoint);

    auto gw_if = gateway_interface(ops_, gateway);
    if (!gw_if) return fail("route add " + pin_text + ": no interface reaches gateway " + to_string(gateway));
    auto pin = ops_.replace_route(*gw_if, IpAddr{endpoint}, 32, IpAddr{gateway}, 0);
    if (!pin) return fail("route add " + pin_text + ": " + pin.error());

    // Split default routes into the adapter. On a failure, take back what this call added
    // so that no half-switched routing is left behind.
    bool low_added = false;
    auto low = ops_.replace_route(luid_, IpAddr{kSplitLow}, 1, IpAddr{next_hop}, 1);
    if (low) {
      // Tells whether this call added the route, so that undoing a failure leaves alone one that
      // was already there.
      low_added = low.value();
      auto high = ops_.replace_route(luid_, IpAddr{kSplitHigh}, 1, IpAddr{next_hop}, 1);
      if (high) {
        (void)ops_.set_mtu(luid_, kConsumeMtu);
        // The results of the MTU and DNS steps are not checked: once both routes stand, the call
        // succeeds.
        set_consume_dns();
        log_line("net_config: vpn consume routes + DNS added (exit endpoint " + to_string(endpoint) + " pinned via " +
                 to_string(gateway) + ")");
        return {};
      }
      // Undone in reverse order, with the pin last, so the endpoint stays reachable outside the
      // adapter for as long as a split route remains.
      if (low_added) (void)ops_.delete_routes(luid_, IpAddr{kSplitLow}, 1);
      if (pin.value()) (void)ops_.delete_routes(*gw_if, IpAddr{endpoint}, 32);
      return fail(high.error());
    }
    if (pin.value()) (void)ops_.delete_routes(*gw_if, IpAddr{endpoint}, 32);
    return fail(low.error());
  }

  // Errors are ignored so that each step is tried whatever happened to the one before. The MTU is
  // set to the same value as on enabling, since no earlier value is stored to return to.
  void disable_vpn_consume(const Ipv4Addr& endpoint) override {
    // Exact prefix on the adapter only: the host's own default route (0.0.0.0/0) stays.
    (void)ops_.delete_routes(luid_, IpAddr{kSplitLow}, 1);
    (void)ops_.delete_routes(luid_, IpAddr{kSplitHigh}, 1);
    remove_endpoint_pins(endpoint);
    revert_dns();
    (void)ops_.set_mtu(luid_, kConsumeMtu);
    log_line("net_config: vpn consume routes + DNS removed, Vesk MTU kept at 1280");
  }

  // Needs no pin, because the exit endpoint is an IPv4 address that the IPv6 halves cannot
  // capture. MTU and DNS are left to enable_vpn_consume.
  NetStatus enable_vpn_consume_v6(const Ipv6Addr& next_hop) override {
    auto low = ops_.replace_route(luid_, IpAddr{kSplitLow6}, 1, IpAddr{next_hop}, 1);
    if (!low) return fail(low.error());
    auto high = ops_.replace_route(luid_, IpAddr{kSplitHigh6}, 1, IpAddr{next_hop}, 1);
    if (!high) {
      // Takes back the lower half only if this call added it, so IPv6 is not left half switched.
      if (low.value()) (void)ops_.delete_routes(luid_, IpAddr{kSplitLow6}, 1);
      return fail(high.error());
    }
    return {};
  }

  void disable_vpn_consume_v6() override {
    (void)ops_.delete_routes(luid_, IpAddr{kSplitLow6}, 1);
    (void)ops_.delete_routes(luid_, IpAddr{kSplitHigh6}, 1);
  }

  // TORVANE_PORT_MAPPING off (as TORVANE_UDP_BATCH reads it): no NAT-PMP or UPnP at the gateway.
  bool port_mapping_enabled() override { return environment_switch_on("TORVANE_PORT_MAPPING"); }

  bool exit_nat_available() override { return service::exit_nat_available(ops_); }
  quenlet::ExitNatFeatureResult install_exit_nat_feature() override { return service::install_exit_nat_feature(ops_); }

  // A host route on the adapter. At /32 it is longer than the split /1 routes, so it decides the
  // path to the peer whether or not the exit is in use.
  NetStatus add_peer_route(const Ipv4Addr& dest, const Ipv4Addr& next_hop) override {
    auto r = ops_.replace_route(luid_, IpAddr{dest}, 32, IpAddr{next_hop}, 1);
    if (!r) return fail(r.error());
    return {};
  }
  void remove_peer_route(const Ipv4Addr& dest) override { (void)ops_.delete_routes(luid_, IpAddr{dest}, 32); }

  NetStatus add_peer_route_v6(const Ipv6Addr& dest, const Ipv6Addr& next_hop) override {
    auto r = ops_.replace_route(luid_, IpAddr{dest}, 128, IpAddr{next_hop}, 1);
    if (!r) return fail(r.error());
    return {};
  }
  void remove_peer_route_v6(const Ipv6Addr& dest) override { (void)ops_.delete_routes(luid_, IpAddr{dest}, 128); }
  std::vector<std::pair<IpAddr, std::string>> add_peer_routes(const std::vector<Ipv4Addr>& v4, const Ipv4Addr& next_hop,
                                                              const std::vector<Ipv6Addr>& v6,
                                                              const Ipv6Addr& next_hop6) override {
    auto failed = ops_.replace_routes(luid_, std::vector<IpAddr>(v4.begin(), v4.end()), 32, IpAddr{next_hop}, 1);
    // Runs even when some IPv4 routes failed; both lists of failures go back to the caller
    // together, IPv4 first.
    auto failed6 = ops_.replace_routes(luid_, std::vector<IpAddr>(v6.begin(), v6.end()), 128, IpAddr{next_hop6}, 1);
    failed.insert(failed.end(), failed6.begin(), failed6.end());
    return failed;
  }
  void remove_peer_routes(const std::vector<Ipv4Addr>& v4, const std::vector<Ipv6Addr>& v6) override {
    // The sets drop duplicate addresses and turn each into the IpAddr form that delete_routes_to
    // takes; a family without addresses causes no call.
    std::set<IpAddr> d4(v4.begin(), v4.end()), d6(v6.begin(), v6.end());
    if (!d4.empty()) (void)ops_.delete_routes_to(luid_, d4, 32);
    if (!d6.empty()) (void)ops_.delete_routes_to(luid_, d6, 128);
  }

 private:
  // The endpoint's /32 on any interface (the pin goes through whichever one reached the
  // gateway at the time); other prefixes to that address are not touched.
  void remove_endpoint_pins(const Ipv4Addr& endpoint) {
    // A failed delete on one interface does not stop the search on the others.
    for (ip::NetLuid l : ops_.interfaces()) (void)ops_.delete_routes(l, IpAddr{endpoint}, 32);
  }

  // Looked up at each use rather than stored. When the index no longer names an interface, the
  // fixed adapter name is used.
  std::string ifname() const {
    char buf[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(static_cast<unsigned>(luid_), buf)) return buf;
    return kAdapterName;
  }

  void set_consume_dns() {
    // Without systemd-resolved the DNS settings stay as they are, and the exit still counts as
    // enabled.
    if (!ops_.resolved_running()) {
      log_line("net_config: systemd-resolved is not running — vpn consume DNS (8.8.8.8, 1.1.1.1) skipped");
      return;
    }
    std::string dev = ifname();
    (void)ops_.run("resolvectl", {"dns", dev, "8.8.8.8", "1.1.1.1"});
    // Every name goes to these servers while the mode is on.
    (void)ops_.run("resolvectl", {"domain", dev, "~."});
    (void)ops_.run("resolvectl", {"default-route", dev, "yes"});
  }

  // `resolvectl revert` drops all per-link DNS settings at once, so the servers, the domain and
  // the default-route flag need no separate undoing.
  void revert_dns() {
    if (!ops_.resolved_running()) return;
    (void)ops_.run("resolvectl", {"revert", ifname()});
  }

  ip::NetLuid luid_;
  NetConfigOps ops_;
};

}  // namespace

// With metrics 600 and 100 the route with 100 is returned; on a tie the first found stays. On-link
// routes are included, so a caller that needs a gateway must check next_hop itself. An interface
// whose routes cannot be read is skipped.
std::optional<ip::RouteRow> best_default_route_v4(const NetConfigOps& ops) {
  std::optional<ip::RouteRow> best;
  for (ip::NetLuid l : ops.interfaces()) {
    auto rows = ops.find_routes(l, IpAddr{kV4Any}, 0);
    if (!rows) continue;
    for (const auto& r : rows.value())
      if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

NetConfigOps default_net_config_ops() {
  NetConfigOps o;
  o.find_routes = [](ip::NetLuid l, const IpAddr& d, uint8_t len) { return ip::find_routes(l, d, len); };
  o.delete_routes = [](ip::NetLuid l, const IpAddr& d, uint8_t len) { return ip::delete_routes(l, d, len); };
  o.replace_routes = [](ip::NetLuid l, const std::vector<IpAddr>& d, uint8_t len, const IpAddr& hop, uint32_t metric) {
    return ip::replace_routes(l, d, len, hop, metric);
  };
  o.delete_routes_to = [](ip::NetLuid l, const std::set<IpAddr>& d, uint8_t len) {
    return ip::delete_routes_to(l, d, len);
  };
  o.replace_route = [](ip::NetLuid l, const IpAddr& d, uint8_t len, const IpAddr& hop, uint32_t metric) {
    return ip::replace_route(l, d, len, hop, metric);
  };
  o.list_addresses = [](ip::NetLuid l) { return ip::list_unicast_addresses(l); };
  o.set_mtu = [](ip::NetLuid l, uint32_t mtu) { return ip::configure_interface(l, mtu); };
  o.interfaces = [] {
    std::vector<ip::NetLuid> out;
    // The array ends with an entry whose index is 0 and must be given back with if_freenameindex.
    // A null result gives an empty list, and lookups that go through the interfaces then find
    // nothing.
    if (struct if_nameindex* all = ::if_nameindex()) {
      for (auto* p = all; p->if_index != 0; ++p) out.push_back(p->if_index);
      ::if_freenameindex(all);
    }
    return out;
  };
  o.run = default_command_run();
  o.run_input = default_command_run_input();
  // Judged by whether the service's socket path exists, which needs no command to be run.
  o.resolved_running = [] {
    struct stat st {};
    return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
  };
  return o;
}

// Returns how many routes were really deleted. A family whose routes cannot be listed is skipped,
// so 0 can also mean that nothing could be read.
uint32_t clear_peer_routes(ip::NetLuid luid) {
  uint32_t n = 0;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    auto rows = ip::list_routes(luid, family);
    if (!rows) continue;
    for (const auto& r : rows.value()) {
      // Only routes made by add_peer_route(_v6); the kernel's own (the address's prefix
      // route) stay.
      if (r.protocol != RTPROT_STATIC) continue;
      // Both the full host length and an overlay destination are required, so the split /1 routes
      // and an endpoint pin outside the overlay stay, though they may be static too.
      bool peer = is_v4(r.destination)
                      ? r.prefix_len == 32 && quenlet::in_overlay_v4(std::get<Ipv4Addr>(r.destination))
                      : r.prefix_len == 128 && quenlet::in_overlay_v6(std::get<Ipv6Addr>(r.destination));
      if (peer && ip::delete_route(r).ok()) ++n;
    }
  }
  return n;
}

// The operations are moved into the new object, which keeps them for its whole life; this function
// itself changes nothing on the system.
quenlet::NetConfigPtr make_net_config(ip::NetLuid luid, NetConfigOps ops) {
  return std::make_shared<LinuxNetConfig>(luid, std::move(ops));
}

}  // namespace torvane::service
