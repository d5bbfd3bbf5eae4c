#pragma once
// The port-mapping and relay-serving part of the maintenance loop's refresh: keep the
// WireGuard UDP port forwarded by the local gateway (NAT-PMP, else UPnP) with a grace of two
// failed renewals, serve as a relay while reachable and allowed, forward external TCP 443 to
// the relay server, and start the self-probe of that endpoint when it changes. Mappings this
// device added are removed again once they are no longer wanted and at tunnel stop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/ip_addr.h"
#include "common/log_sink.h"
#include "common/result.h"
#include "quenlet/src/port_map.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/upnp.h"
#include "quenlet/src/wireguard/maintenance.h"

namespace torvane::quenlet {

enum class MapMethod { None, NatPmp, Upnp };
// "none", "nat-pmp", "upnp" as the log lines name them.
const char* map_method_name(MapMethod m);

// A mapping this device asked a gateway for, kept so it can be removed again.
struct OwnedMapping {
  MapMethod method = MapMethod::None;
  MapProtocol proto = MapProtocol::Udp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  Ipv4Addr natpmp_gateway{};      // nat-pmp
  std::optional<IgdService> igd;  // upnp
  bool operator==(const OwnedMapping&) const = default;
};

// True when both name the same entry at the gateway.
bool same_gateway_entry(const OwnedMapping& a, const OwnedMapping& b);

// The UDP and TCP 443 mappings in force, shared between the refresh and the tunnel's stop.
class OwnedMappings {
 public:
  // Stores the mapping of its protocol; returns the one it replaces when that is another
  // entry at the gateway (to be removed there).
  std::optional<OwnedMapping> put(const OwnedMapping& m);
  std::optional<OwnedMapping> take(MapProtocol proto);
  std::vector<OwnedMapping> take_all();

 private:
  std::mutex mu_;
  std::optional<OwnedMapping> udp_, tcp_;
};

// Removes a mapping at its gateway (best effort, errors ignored).
using UnmapFn = std::function<void(const OwnedMapping&)>;
// The real removal: NAT-PMP lifetime 0, or UPnP DeletePortMapping of an entry still ours.
void unmap_at_gateway(const OwnedMapping& m, std::chrono::milliseconds wait);
// Removes every mapping still held; called when the tunnel stops.
void release_port_mappings(OwnedMappings& owned, const UnmapFn& unmap);

struct PortMapOps {
  std::function<bool()> port_mapping_allowed;
  std::function<std::optional<Ipv4Addr>()> default_gateway_v4;
  std::function<PortMapResult(const Ipv4Addr& gw, MapProtocol, uint16_t internal, uint16_t external)> natpmp_map;
  std::function<PortMapResult(const std::optional<Ipv4Addr>& hint, MapProtocol, uint16_t internal, uint16_t external)>
      upnp_map;
  std::function<std::string()> upnp_take_last_attempt;
  std::function<std::optional<IgdService>()> upnp_gateway;  // the gateway UPnP used last
  UnmapFn unmap;
};

// The running TLS relay server as the refresh sees it.
struct RelayServerInfo {
  uint16_t local_port = 0;
  std::array<uint8_t, 32> cert_fp{};
};

struct RelayStartOutcome {
  std::optional<std::string> cert_error;   // certificate generation failed
  std::optional<std::string> start_error;  // the server did not start
};

struct RelayServingOps {
  std::function<bool()> serving_disabled;  // the relay_serving_off switch
  std::function<bool()> has_allowlist;     // the hub has an allowlist
  // Generates the certificate and starts the server on 0.0.0.0:0 into the empty slot.
  std::function<RelayStartOutcome()> start_server;
  std::function<void()> stop_server;
  std::function<std::optional<RelayServerInfo>()> server;
  std::function<std::optional<SocketAddr>()> reflexive;
  // The self-probe of the external endpoint (runs on its own thread); its verdict. Unset: no
  // probe is available and the endpoint is never reported.
  std::function<bool(const SocketAddr& endpoint, const std::array<uint8_t, 32>& fp)> self_probe;
  // Starts a thread; fails when it could not be started.
  std::function<Status(const std::string& name, std::function<void()> body)> spawn;
};

// The data plane's fields the refresh writes.
struct PortMapState {
  Guarded<std::optional<uint16_t>>& udp_mapping;
  std::atomic<bool>& udp_grace;
  std::atomic<bool>& serving_on;
  Guarded<std::optional<uint16_t>>& tcp443_mapping;
  std::shared_ptr<std::atomic<bool>> self_probe_ok;
  uint16_t udp_port;
};

inline constexpr uint32_t kMappingDemoteAfter = 3;
inline constexpr auto kMappingLogThrottle = std::chrono::seconds(600);
inline constexpr auto kSelfProbeReportEvery = std::chrono::seconds(300);

class PortMapSupervisor {
 public:
  PortMapSupervisor(PortMapState state, PortMapOps ops, RelayServingOps relay, LogSink log,
                    std::shared_ptr<OwnedMappings> owned);
  // The refresh after the STUN requests; `kicked`: a network change asked for it.
  void run(MaintInstant now, bool kicked);

  bool self_probe_busy() const { return probe_busy_->load(); }

 private:
  struct Attempt {
    PortMapResult result;
    MapMethod method = MapMethod::None;
  };
  Attempt attempt(MapProtocol proto, bool allowed, const std::optional<Ipv4Addr>& gw, uint16_t internal,
                  uint16_t external);
  void keep_owned(const Attempt& a, MapProtocol proto, uint16_t internal, const std::optional<Ipv4Addr>& gw,
                  bool mapped);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  PortMapState st_;
  PortMapOps ops_;
  RelayServingOps relay_;
  LogSink log_;
  std::shared_ptr<OwnedMappings> owned_;
  uint32_t udp_streak_ = 0, tcp_streak_ = 0;
  LogThrottle no_mapping_{kMappingLogThrottle}, no_443_{kMappingLogThrottle};
  struct Snapshot {
    SocketAddr endpoint;
    std::array<uint8_t, 32> fp{};
    bool operator==(const Snapshot&) const = default;
  };
  std::optional<Snapshot> reported_;
  MaintInstant reported_at_{};
  std::shared_ptr<std::atomic<bool>> probe_busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace torvane::quenlet
