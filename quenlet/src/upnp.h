#pragma once
// UPnP IGD (version 1) client: SSDP discovery of the gateway, its device description, and the
// SOAP actions GetSpecificPortMappingEntry, DeletePortMapping and AddPortMapping of its
// WANIPConnection or WANPPPConnection service. The gateway found is cached for the process; the
// reason of the last failed attempt is kept as one line for the maintenance loop's log.
// Everything blocks on the caller's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_addr.h"
#include "common/result.h"
#include "quenlet/src/port_map.h"

namespace torvane::quenlet {

// The control endpoint of a gateway.
struct IgdService {
  std::string control_url;   // absolute http or https URL
  std::string service_type;  // e.g. urn:schemas-upnp-org:service:WANIPConnection:1
  bool operator==(const IgdService&) const = default;
};

struct SoapError {
  enum class Kind { Unreachable, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

struct PortMappingEntry {
  std::string internal_client;
  uint16_t internal_port = 0;
  bool enabled = false;
  uint32_t lease = 0;
  std::string description;
};

// Mappings carrying exactly this description are ours.
inline constexpr const char* kUpnpDescription = "QO Vesk";
// Every mapping is asked for with this lease and renewed before it runs out; permanent
// mappings (lease 0) are never asked for, so a device that goes away leaves nothing behind.
inline constexpr uint32_t kUpnpLease = 3600;
// An own mapping with at most this many seconds left is replaced.
inline constexpr uint32_t kUpnpRenewBelow = 600;
inline constexpr auto kUpnpHttpTimeout = std::chrono::seconds(3);

// Map `external` at the gateway to this device's `internal` port; UPnP grants only the port
// asked for.
PortMapResult upnp_map_udp(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external);
PortMapResult upnp_map_tcp(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external);
bool upnp_map(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external, MapProtocol proto);

// The last failed attempt's text, emptied; "no attempt recorded" when there is none.
std::string upnp_take_last_attempt();

// Deletes the mapping of `external` at `gateway` when the gateway still shows it as ours
// (this device's address, `internal`, our description). True when it was deleted.
bool upnp_unmap(const IgdService& gateway, uint16_t internal, uint16_t external, MapProtocol proto,
                std::chrono::milliseconds timeout = kUpnpHttpTimeout);

std::optional<IgdService> upnp_cached_gateway();

// --- the pieces, open for tests -------------------------------------------------------

// One gateway: reuse or replace an existing entry, then AddPortMapping. Nullopt on success.
std::optional<SoapError> upnp_map_with(const IgdService& gateway, uint16_t internal, uint16_t external,
                                       MapProtocol proto);
// POSTs one action; the answer body on status 200.
Result<std::string, SoapError> soap_call(const IgdService& gateway, std::string_view action, std::string_view args,
                                         std::chrono::milliseconds timeout = kUpnpHttpTimeout);
std::string soap_envelope(const IgdService& gateway, std::string_view action, std::string_view args);

// SSDP search on the interface of `local` (0.0.0.0: any), also sent to `hint` when given.
std::optional<IgdService> ssdp_discover_igd(const Ipv4Addr& local, const std::optional<Ipv4Addr>& hint);
std::string ssdp_search_request(std::string_view host);
// The LOCATION header of an SSDP answer.
std::optional<std::string> ssdp_location(std::string_view answer);
// The first WANIPConnection (else WANPPPConnection) service of a device description, with its
// control URL made absolute against the description's location.
std::optional<IgdService> igd_service_from_description(std::string_view description, std::string_view location);
std::optional<std::string> absolute_control_url(std::string_view control_url, std::string_view location);

// The trimmed text of the first element named `tag` (any namespace prefix), or none.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

// "host:port" of a URL, with the scheme's port (80, 443) when the URL names none.
std::optional<std::pair<std::string, uint16_t>> url_host_port(std::string_view url);
// The local IPv4 address on the route towards the control URL's host.
std::optional<Ipv4Addr> local_ipv4_towards(std::string_view control_url);

// Test hooks: the discovery in use (default: ssdp_discover_igd) and the cache.
using IgdDiscovery =
    std::function<std::optional<IgdService>(const Ipv4Addr& local, const std::optional<Ipv4Addr>& hint)>;
void upnp_set_discovery_for_tests(IgdDiscovery discovery);
void upnp_set_cached_gateway_for_tests(const std::optional<IgdService>& gateway);

}  // namespace torvane::quenlet
