/*
 * Derives overlay addresses from device ids, makes WireGuard keys and asks the kernel for its
 * preferred source address. The functions share no state; the address derivations are
 * deterministic, while keys and ports come from the random source.
 */
#include "quenlet/src/wireguard/overlay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "quenlet/src/wireguard/crypto.h"

namespace torvane::quenlet {

Ipv6Addr overlay_ula_address(uint64_t device) {
  Ipv6Addr a;
  static constexpr uint8_t kPrefix[8] = {0xfd, 0x2f, 0x9c, 0x0a, 0x71, 0xe4, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) a.bytes[i] = kPrefix[i];
  // The shift falls from 56 to 0, so device 0x0102 ends the address in bytes 01 02.
  for (int i = 0; i < 8; ++i) a.bytes[8 + i] = static_cast<uint8_t>(device >> (56 - 8 * i));
  return a;
}

Ipv4Addr overlay_ipv4_or_default(std::string_view text, uint32_t virtual_id) {
  if (auto a = parse_ipv4(text); a && !a->is_unspecified()) return *a;
  // The mask keeps 22 bits, so the sum cannot leave the /10: id 258 gives 100.64.1.2. Ids that
  // differ by a multiple of 0x400000 share an address.
  return Ipv4Addr::from_u32((100u << 24 | 64u << 16) + (virtual_id & 0x3FFFFFu));
}

WgPrivateKey generate_wg_private_key() {
  wg::SecretKey tmp;
  wg::random_bytes(tmp.data(), tmp.size());
  return tmp.b;
}

WgPublicKey wg_public_key_of(const WgPrivateKey& private_key) {
  wg::SecretKey copy;
  copy.b = private_key;
  WgPublicKey pub{};
  wg::x25519_base(pub.data(), copy.data());
  return pub;
}

// The cast drops the upper half: 0x12340001 gives 0xC001, port 49153.
uint16_t random_high_port() { return static_cast<uint16_t>(wg::random_u32() | 0xC000u); }

std::optional<Ipv4Addr> local_ipv4_via_route() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  const int fd = sock.get();
  std::optional<Ipv4Addr> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  dst.sin_addr = to_in_addr(Ipv4Addr{{8, 8, 8, 8}});
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: connect on a UDP socket fixes the route and source address, which
  // getsockname then reads.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    Ipv4Addr a = from_in_addr(local.sin_addr);
    if (a.octets[0] != 127 && !a.is_unspecified()) out = a;  // 0.0.0.0 when no source fits
  }
  return out;
}

}  // namespace torvane::quenlet
