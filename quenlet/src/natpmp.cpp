/*
 * Asks the gateway over NAT-PMP to open or remove a port mapping. natpmp_request does one exchange
 * on a fresh UDP socket: it sends the request once and takes the first datagram as the answer,
 * with no second try. The map and unmap calls only choose its arguments. A failure at any step
 * gives a default PortMapResult, without telling which step it was.
 */
#include "quenlet/src/natpmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/unique_fd.h"

namespace torvane::quenlet {
namespace {

uint8_t opcode_of(MapProtocol p) { return p == MapProtocol::Udp ? 1 : 2; }


}  // namespace

// Numbers go out in network byte order: port 51820 becomes the bytes CA 6C.
void natpmp_build_request(uint8_t out[12], MapProtocol proto, uint16_t internal_port, uint16_t external_port,
                          uint32_t lifetime) {
  out[0] = 0;
  out[1] = opcode_of(proto);
  out[2] = out[3] = 0;
  out[4] = uint8_t(internal_port >> 8);
  out[5] = uint8_t(internal_port);
  out[6] = uint8_t(external_port >> 8);
  out[7] = uint8_t(external_port);
  out[8] = uint8_t(lifetime >> 24);
  out[9] = uint8_t(lifetime >> 16);
  out[10] = uint8_t(lifetime >> 8);
  out[11] = uint8_t(lifetime);
}

PortMapResult natpmp_parse_answer(const uint8_t* d, size_t len, MapProtocol proto) {
  PortMapResult r;
  // Accepts only version 0, the request's opcode plus 128 (129 for UDP, 130 for TCP) and result
  // code 0.
  if (len < 16 || d[0] != 0 || d[1] != uint8_t(opcode_of(proto) + 128) || d[2] != 0 || d[3] != 0) return r;
  r.ok = true;
  // The port the gateway granted, which can differ from the one requested.
  r.external_port = uint16_t(d[10] << 8 | d[11]);
  return r;
}

PortMapResult natpmp_request(const Ipv4Addr& gateway, uint16_t gateway_port, MapProtocol proto, uint16_t internal_port,
                             uint16_t external_port, uint32_t lifetime, std::chrono::milliseconds wait) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  timeval tv{};
  tv.tv_sec = wait.count() / 1000;
  // The remainder goes into microseconds: 1250 ms gives 1 s and 250000 µs. A wait of zero would
  // block without limit.
  tv.tv_usec = (wait.count() % 1000) * 1000;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {};
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_port = htons(gateway_port);
  gw.sin_addr = to_in_addr(gateway);
  // Once connected, the socket receives only datagrams from the gateway's address and port.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0) return {};
  uint8_t req[12];
  natpmp_build_request(req, proto, internal_port, external_port, lifetime);
  if (::send(s.get(), req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return {};
  uint8_t buf[64];
  ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
  if (n <= 0) return {};
  return natpmp_parse_answer(buf, size_t(n), proto);
}

PortMapResult natpmp_map_udp(const Ipv4Addr& gateway, uint16_t internal_port, uint16_t external_port) {
  return natpmp_request(gateway, kNatPmpPort, MapProtocol::Udp, internal_port, external_port, kNatPmpLifetime,
                        kNatPmpWait);
}

PortMapResult natpmp_map_tcp(const Ipv4Addr& gateway, uint16_t internal_port, uint16_t external_port) {
  return natpmp_request(gateway, kNatPmpPort, MapProtocol::Tcp, internal_port, external_port, kNatPmpLifetime,
                        kNatPmpWait);
}

bool natpmp_unmap(const Ipv4Addr& gateway, MapProtocol proto, uint16_t internal_port, std::chrono::milliseconds wait) {
  // In NAT-PMP a lifetime of 0 with external port 0 asks for removal.
  return natpmp_request(gateway, kNatPmpPort, proto, internal_port, 0, 0, wait).ok;
}

}  // namespace torvane::quenlet
