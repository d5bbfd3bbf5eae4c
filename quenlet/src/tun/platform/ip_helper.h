#pragma once
// Addresses, interface settings and routes of one network interface, over rtnetlink.
// Every operation names its interface by its LUID, which on this platform is the kernel's
// interface index. The operations keep no state, take no lock and run on the caller's thread.
//
// Failure texts name the operation, its subject and the errno of the failed request:
//   "GetUnicastIpAddressTable failed: os error {}"
//   "CreateUnicastIpAddressEntry({addr}/{len}) failed: os error {}"
//   "GetIpInterfaceEntry(ipv4|ipv6) failed: os error {}"
//   "SetIpInterfaceEntry(ipv4|ipv6) failed: os error {}"
//   "GetIpForwardTable2 failed: os error {}"
//   "DeleteIpForwardEntry2({dest}/{len}) failed: os error {}"
//   "CreateIpForwardEntry2({dest}/{len} via {hop}) failed: os error {}"
// A create that finds the object present (EEXIST) and a delete that finds nothing count as
// success.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/ip_addr.h"
#include "common/log_sink.h"
#include "common/result.h"

namespace torvane::quenlet::platform {

using NetLuid = uint64_t;  // the interface index

// Result of an operation: its value or a failure text.
template <class T>
using IpResult = Result<T>;
// Success or the failure text.
using IpStatus = Status;

struct UnicastAddress {
  IpAddr address;
  uint8_t prefix_len = 0;
  bool operator==(const UnicastAddress&) const = default;
};

struct RouteRow {
  NetLuid luid = 0;
  IpAddr destination;
  uint8_t prefix_len = 0;
  // The next hop: the gateway; for an on-link route whose preferred source is set, that
  // source (a route "via" one of the interface's own addresses is stored that way, since the
  // kernel refuses a local address as a gateway); else the unspecified address.
  IpAddr next_hop;
  uint32_t metric = 0;
  uint32_t table = 254;      // RT_TABLE_MAIN
  bool via_gateway = false;  // next_hop is the route's gateway (not its preferred source)
  uint8_t protocol = 0;      // RTPROT_*: who made the route (kernel, static, ...)
};

// ---- addresses ----

// The interface's IPv4 and IPv6 addresses with their prefix lengths, in the kernel's order.
IpResult<std::vector<UnicastAddress>> list_unicast_addresses(NetLuid luid);

// Every interface's addresses (both families), in the kernel's order.
IpResult<std::vector<UnicastAddress>> list_all_unicast_addresses();

// Single address rows, for callers that tell "done" from "already so" themselves.
enum class AddrOutcome { Done, Exists, NotFound, Failed };
struct AddrOp {
  AddrOutcome outcome = AddrOutcome::Failed;
  int os_error = 0;  // the errno when Failed
};
// Adds address/prefix_len; skip_as_source keeps it out of source selection (see
// add_secondary_ipv4). IPv6 addresses are added without duplicate-address detection.
AddrOp create_unicast_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len, bool skip_as_source);
AddrOp delete_unicast_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len);
// "CreateUnicastIpAddressEntry({addr}/{len}) failed: os error {}" and the delete's twin.
std::string create_address_failure(const IpAddr& addr, unsigned prefix_len, int os_error);
std::string delete_address_failure(const IpAddr& addr, unsigned prefix_len, int os_error);

// Adds addr/32 marked not to be chosen as a source (host scope). Present already: success.
IpStatus add_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr);
// Removes addr/32; failures are not reported.
void remove_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr);
// Removes every other IPv4 address of the interface except those in `keep` (when `keep` is
// not empty), then adds addr/32 as a usable source. Only the list and the add can fail.
IpStatus set_primary_ipv4(NetLuid luid, const Ipv4Addr& addr, const std::set<Ipv4Addr>& keep);
// Removes every other non-link-local IPv6 address, then adds addr/prefix_len without DAD.
IpStatus set_ipv6_address(NetLuid luid, const Ipv6Addr& addr, uint8_t prefix_len);

// Time and bind test of ensure_ipv4_live; the defaults are the real clock, sleep and a UDP
// bind to addr:0.
struct LiveProbeHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool(const Ipv4Addr&)> try_bind;
};
// Waits up to 6 s for addr to become bindable, polling every 50 ms; logs
// "ensure_ipv4_live: {} became bindable after {}ms" when that took 100 ms or more. Still not
// bindable: deletes and re-adds addr/32 and waits up to 8 s more. Result: false when usable
// without repair, true when re-added; failure "{} still not bindable after delete+re-add" or
// the create's failure text.
IpResult<bool> ensure_ipv4_live(NetLuid luid, const Ipv4Addr& addr, const LogSink& log,
                                const LiveProbeHooks& hooks = {});

// ---- interface ----

// IPv4 then IPv6: reads the interface entry (the link for IPv4, its IPv6 settings for IPv6),
// sets the MTU and turns duplicate-address detection off. The first failure ends it.
IpStatus configure_interface(NetLuid luid, uint32_t mtu);
// Sets the link administratively up.
IpStatus set_interface_up(NetLuid luid);
// What the kernel reports of a link.
struct LinkInfo {
  std::string name;
  std::string kind;   // IFLA_INFO_KIND: "tun", "veth", ...; empty for plain devices
  std::string alias;  // IFLA_IFALIAS
  uint32_t mtu = 0;
  bool up = false;  // administratively up
};
IpResult<LinkInfo> get_link_info(NetLuid luid);
// Sets the interface's alias text (IFLA_IFALIAS).
IpStatus set_interface_alias(NetLuid luid, const std::string& alias);
// The interface index of a name, or nullopt.
std::optional<NetLuid> luid_of_name(const std::string& name);

// ---- routes ----

// Routes of the main table through the interface with exactly this destination prefix.
IpResult<std::vector<RouteRow>> find_routes(NetLuid luid, const IpAddr& dest, uint8_t prefix_len);
// Every main-table route of this family (AF_INET, AF_INET6) through the interface.
IpResult<std::vector<RouteRow>> list_routes(NetLuid luid, uint8_t family);
// Deletes one route as listed; a route already gone counts as success.
IpStatus delete_route(const RouteRow& row);
// Deletes them; result: how many were deleted.
IpResult<uint32_t> delete_routes(NetLuid luid, const IpAddr& dest, uint8_t prefix_len);
// delete_routes for many destinations of one family and prefix length, reading the table once
// (one read per route would make a large peer set's removal quadratic). Result: how many were
// deleted; the first failure to delete ends it.
IpResult<uint32_t> delete_routes_to(NetLuid luid, const std::set<IpAddr>& dests, uint8_t prefix_len);
// replace_route for many destinations of one family, through one next hop with one metric, on
// one socket (the address look for the next hop made once). Result: the destinations that
// failed with their failure texts.
std::vector<std::pair<IpAddr, std::string>> replace_routes(NetLuid luid, const std::vector<IpAddr>& dests,
                                                           uint8_t prefix_len, const IpAddr& next_hop, uint32_t metric);
// Deletes routes to this prefix with another next hop, then creates the route. Result: true
// when a route was created, false when it was there already.
IpResult<bool> replace_route(NetLuid luid, const IpAddr& dest, uint8_t prefix_len, const IpAddr& next_hop,
                             uint32_t metric);

}  // namespace torvane::quenlet::platform
