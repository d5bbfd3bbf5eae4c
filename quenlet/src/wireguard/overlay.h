#pragma once
// A device's overlay addresses and its WireGuard key pair, derived the same way everywhere
// (tunnel start, get_wg_info, set_peers, the talk host).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ip_addr.h"

namespace torvane::quenlet {

using WgPrivateKey = std::array<uint8_t, 32>;  // as stored: not clamped
using WgPublicKey = std::array<uint8_t, 32>;

// fd2f:9c0a:71e4:0000 followed by `device` in big-endian order.
Ipv6Addr overlay_ula_address(uint64_t device);

// The dotted-decimal IPv4 address in `text`; when it does not parse (empty included) or is
// 0.0.0.0: 100.64.0.0 + (virtual_id & 0x3FFFFF).
Ipv4Addr overlay_ipv4_or_default(std::string_view text, uint32_t virtual_id);

// Within the overlay's IPv4 range 100.64.0.0/10.
inline bool is_overlay_ipv4(const Ipv4Addr& a) { return a.octets[0] == 100 && (a.octets[1] & 0xC0) == 64; }

// 32 bytes from the operating system's random source.
WgPrivateKey generate_wg_private_key();

// X25519 of the key (clamped inside the multiplication) and the base point; the working copy
// is wiped.
WgPublicKey wg_public_key_of(const WgPrivateKey& private_key);

// A random port in 49152-65535: a random 32-bit value with the bits 0xC000 set, low 16 bits.
uint16_t random_high_port();

// The local IPv4 address that the routing table would use towards the internet: a UDP socket
// "connected" to 8.8.8.8:80 (no packet leaves), its local address read back. nullopt when a
// step fails, the address is IPv6, a loopback address, or 0.0.0.0 (no usable source).
std::optional<Ipv4Addr> local_ipv4_via_route();

}  // namespace torvane::quenlet
