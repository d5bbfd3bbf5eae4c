#pragma once
// NAT-PMP client: one mapping request to the gateway's UDP port 5351 and one wait for the
// answer; no retries and no renewal of its own (the caller repeats on its schedule).
#include <chrono>
#include <cstdint>

#include "common/ip_addr.h"
#include "quenlet/src/port_map.h"

namespace torvane::quenlet {

inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr uint32_t kNatPmpLifetime = 7200;
inline constexpr auto kNatPmpWait = std::chrono::milliseconds(1500);

PortMapResult natpmp_map_udp(const Ipv4Addr& gateway, uint16_t internal_port, uint16_t external_port);
PortMapResult natpmp_map_tcp(const Ipv4Addr& gateway, uint16_t internal_port, uint16_t external_port);

// Removes the mapping of `internal_port` that this device asked for (lifetime 0, external 0).
bool natpmp_unmap(const Ipv4Addr& gateway, MapProtocol proto, uint16_t internal_port,
                  std::chrono::milliseconds wait = kNatPmpWait);

// One request and its checked answer; the gateway port and the wait are open for tests.
PortMapResult natpmp_request(const Ipv4Addr& gateway, uint16_t gateway_port, MapProtocol proto, uint16_t internal_port,
                             uint16_t external_port, uint32_t lifetime, std::chrono::milliseconds wait);

// The 12-byte request and the answer check, on their own.
void natpmp_build_request(uint8_t out[12], MapProtocol proto, uint16_t internal_port, uint16_t external_port,
                          uint32_t lifetime);
PortMapResult natpmp_parse_answer(const uint8_t* d, size_t len, MapProtocol proto);

}  // namespace torvane::quenlet
