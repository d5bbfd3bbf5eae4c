/*
 * Converts socket addresses between text, the kernel's sockaddr structures and the SocketAddr
 * value, and also hashes and classifies them. The UDP socket builds on this: a send turns its
 * destination into a sockaddr, and the local address comes back the other way. Ports stay in host
 * byte order inside SocketAddr and are swapped only at the sockaddr boundary.
 */
#include "quenlet/src/socket_addr.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/fs_util.h"

namespace torvane::quenlet {

std::string SocketAddr::to_string() const {
  if (is_v4()) return torvane::to_string(v4_addr()) + ":" + std::to_string(port);
  return "[" + torvane::to_string(v6_addr()) + "]:" + std::to_string(port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed at once by a colon, so "[::1]" and "[::1]80" are both
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep the number far below overflow, so the later test against 65535 is
  // enough: "00080" gives 80 and "65536" is refused.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  if (text.front() == '[') {
    auto a = parse_ipv6(host);
    if (!a) return std::nullopt;
    return v6(*a, uint16_t(port));
  }
  auto a = parse_ipv4(host);
  if (!a) return std::nullopt;
  return v4(*a, uint16_t(port));
}

// Returns the length that belongs to the family, to be passed on to the kernel with `out`. The
// whole storage is zeroed first, so padding holds no stale bytes.
socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr = to_in_addr(v4_addr());
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_flowinfo = htonl(flowinfo);
  s->sin6_addr = to_in6_addr(v6_addr());
  s->sin6_scope_id = scope_id;
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  // The length is checked before the cast, so a truncated structure is never read past its end.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    return v4(from_in_addr(s->sin_addr), ntohs(s->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    return v6(from_in6_addr(s->sin6_addr), ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
  }
  return std::nullopt;
}

size_t SocketAddrHash::operator()(const SocketAddr& a) const {
  // Each field that equality compares goes into the hash, so equal addresses hash alike. The shift
  // binds tighter than the xor: port 443 enters as 443 << 16.
  size_t h = std::hash<uint32_t>()(uint32_t(a.port) << 16 ^ a.scope_id ^ a.flowinfo);
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  if (a.is_v4())
    for (uint8_t b : a.v4_addr().octets) mix(b);
  else
    for (uint8_t b : a.v6_addr().bytes) mix(b);
  return h;
}

bool is_private_ip(const IpAddr& a) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) {
    const auto& o = v4->octets;
    // The mask 0xF0 reduces second octets 16 to 31 to 16, so 172.31 matches and 172.32 does not.
    return o[0] == 10 || (o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xF0) == 16) ||
           (o[0] == 192 && o[1] == 168);
  }
  const auto& b = std::get<Ipv6Addr>(a).bytes;
  // The mask 0xC0 accepts fe80 to febf as link-local; 0xFE accepts both fc and fd as unique-local.
  return (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xfc;
}

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

int UdpBind::send_datagrams(bool allow_segmentation, const SocketAddr& dest,
                            std::span<const std::span<const uint8_t>> datagrams) const {
  if (datagrams.empty()) return 0;
  // One buffer per thread keeps its capacity between calls and is not shared by threads sending
  // through the same bind.
  thread_local std::vector<uint8_t> joined;
  joined.clear();
  for (auto d : datagrams) joined.insert(joined.end(), d.begin(), d.end());
  return send_run(allow_segmentation, dest, joined.data(), joined.size(), datagrams.front().size());
}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::send_to(const uint8_t* data, size_t len, const SocketAddr& to) const {
  sockaddr_storage ss;
  socklen_t sl = to.to_sockaddr(ss);
  // With MSG_DONTWAIT a full send buffer makes the call fail instead of blocking the sender.
  return ::sendto(fd_.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl) ==
         ssize_t(len);
}

std::optional<SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::nullopt;
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
}

void UdpSocket::shut_down() {
  ::shutdown(fd_.get(), SHUT_RDWR);  // ENOTCONN for an unconnected socket, but blocked receives wake up
  // The dup3 swaps the socket behind the number in one step, so the number is never free for
  // another open to take while other threads still use it. If no spare can be made, the old socket
  // stays in place.
  UniqueFd spare(::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (spare) {
    ::shutdown(spare.get(), SHUT_RDWR);         // a receive that starts late returns at once as well
    ::dup3(spare.get(), fd_.get(), O_CLOEXEC);  // the same number now names the spare
  }
}

}  // namespace torvane::quenlet
