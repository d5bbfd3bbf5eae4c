#pragma once
// What a port-mapping client (NAT-PMP or UPnP) reports for one request.
#include <cstdint>
#include <string_view>

namespace torvane::quenlet {

enum class MapProtocol { Udp, Tcp };

inline std::string_view map_protocol_name(MapProtocol p) { return p == MapProtocol::Udp ? "UDP" : "TCP"; }

struct PortMapResult {
  bool ok = false;
  uint16_t external_port = 0;  // meaningful only when ok
};

}  // namespace torvane::quenlet
