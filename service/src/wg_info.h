#pragma once
// The UDP endpoints get_wg_info reports for this device.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::service {

// What the running data plane knows of the device's public side.
struct PublicSide {
  std::optional<quenlet::SocketAddr> reflexive;
  std::optional<uint16_t> mapped_port;  // of a granted UDP port mapping
  bool mapping_blocked = false;
};

// "addr:port" for each local address in order (else for the route's source address), then,
// with a running tunnel, the reflexive IP with the mapped port (always added) and the reflexive
// address itself (unless already listed). IPv6 addresses are bracketed.
std::vector<std::string> wg_candidates(const std::vector<Ipv4Addr>& local, const std::optional<Ipv4Addr>& route_source,
                                       uint16_t port, const std::optional<PublicSide>& running);

// "a.b.c.d:p", "[v6]:p" or "[v6%scope]:p".
std::string endpoint_text(const quenlet::SocketAddr& a);

}  // namespace torvane::service
