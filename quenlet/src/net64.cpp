/*
 * Opens UDP sockets for the data plane and translates addresses between IPv4 and the IPv6 form a
 * dual-stack socket uses. Detection looks for a NAT64 prefix when there is no IPv4 route and
 * stores it under a shared mutex, with an atomic flag beside it. Senders put that prefix, or the
 * IPv4-mapped one, in front of an IPv4 destination, and receivers strip either again. The flag
 * lets both paths skip the lock while no prefix is stored. Detection returns at once while
 * dual-stack mode is off.
 */
#include "quenlet/src/net64.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace torvane::quenlet {

namespace {

std::atomic<bool> g_dual_stack{false};
std::atomic<bool> g_synthesis{false};
std::shared_mutex g_prefix_mu;
std::optional<Nat64Prefix> g_prefix;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string prefix_text(const Nat64Prefix& p) {
  Ipv6Addr a;
  std::memcpy(a.bytes.data(), p.data(), 12);
  return to_string(a);
}

// Connecting a UDP socket sends no packet; it only makes the kernel choose a route, so success
// means that a route to a public IPv4 address exists.
bool ipv4_route_exists() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  const int fd = sock.get();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (ok) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(0x08080808);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  return ok;
}

std::optional<Nat64Prefix> discover_prefix() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("ipv4only.arpa", "0", &hints, &res) != 0) return std::nullopt;
  std::optional<Nat64Prefix> found;
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET6) continue;
    const auto* s = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    const uint8_t* b = s->sin6_addr.s6_addr;
    // The name is published with two fixed IPv4 addresses, ending in 170 and 171. A DNS64 resolver
    // embeds them in the last four bytes of its IPv6 answer, so finding them there shows that the
    // first 12 bytes are the network's prefix.
    bool wka = b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171);
    // A mapped answer ends in the same four bytes but names no translator, so it must not be taken
    // for a prefix.
    if (!wka || std::memcmp(b, kMappedPrefix, 12) == 0) continue;
    Nat64Prefix p;
    std::memcpy(p.data(), b, 12);
    found = p;
  }
  ::freeaddrinfo(res);
  return found;
}

Result<UdpSocketPtr> bind_one(int family, uint16_t port) {
  UniqueFd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(os_error_text(errno));
  const int fd = sock.get();
  sockaddr_storage ss{};
  socklen_t sl;
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = in6addr_any;
    sl = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    sl = sizeof *s;
  }
  // The error text is built before `sock` closes the descriptor on return, so the close cannot
  // change the reported errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail(os_error_text(errno));
  // release hands the descriptor over; otherwise both owners would close it.
  auto udp = std::make_shared<UdpSocket>(sock.release());
  udp->set_v6(family == AF_INET6);
  return UdpSocketPtr(std::move(udp));
}

}  // namespace

Result<UdpSocketPtr> udp_bind_for_path(uint16_t port) {
  if (g_dual_stack.load()) {
    auto r = bind_one(AF_INET6, port);
    if (r) {
      g_dual_stack.store(true);
      return r;
    }
    if (g_dual_stack.load()) return r;
  }
  return bind_one(AF_INET, port);
}

bool socket_is_ipv6(const UdpSocket& s) {
  auto a = s.local_addr();
  return a && a->is_v6();
}

std::optional<std::string> nat64_detect() {
  if (!g_dual_stack.load()) return std::nullopt;
  bool route = ipv4_route_exists();
  std::optional<Nat64Prefix> found = route ? std::nullopt : discover_prefix();
  // The route test and the DNS lookup, which may block for long, are done by now, so senders and
  // receivers never wait on them for the lock.
  std::unique_lock lk(g_prefix_mu);
  if (found) {
    if (g_prefix == found) return std::nullopt;
    g_prefix = found;
    g_synthesis.store(true);
    return "net64: IPv6-only path, NAT64 prefix " + prefix_text(*found);
  }
  if (!g_prefix) return std::nullopt;
  g_prefix.reset();
  g_synthesis.store(false);
  return route ? "net64: IPv4 route present — NAT64 synthesis off" : "net64: no IPv4 route and no NAT64 prefix found";
}

bool nat64_active() { return g_dual_stack.load(); }

void set_dual_stack_mode(bool on) { g_dual_stack.store(on); }

// Fills bytes 0 to 11 from the prefix and 12 to 15 from the IPv4 octets, keeping the port. An IPv6
// destination passes unchanged.
SocketAddr map_with_prefix(const SocketAddr& dest, const std::optional<Nat64Prefix>& prefix) {
  if (dest.is_v6()) return dest;
  Ipv6Addr a;
  if (prefix)
    std::memcpy(a.bytes.data(), prefix->data(), 12);
  else
    std::memcpy(a.bytes.data(), kMappedPrefix, 12);
  std::memcpy(a.bytes.data() + 12, dest.v4_addr().octets.data(), 4);
  return SocketAddr::v6(a, dest.port);
}

Nat64Snapshot nat64_snapshot() {
  Nat64Snapshot s;
  s.dual_stack = g_dual_stack.load();
  // If detection clears the prefix between the flag test and the lock, the copy is simply empty
  // and map uses the mapped form.
  if (s.dual_stack && g_synthesis.load()) {
    std::shared_lock lk(g_prefix_mu);
    s.prefix = g_prefix;
  }
  return s;
}

SocketAddr nat64_map_target(const SocketAddr& dest) {
  if (!g_dual_stack.load() || dest.is_v6()) return dest;
  return nat64_snapshot().map(dest);
}

// The inverse of map_with_prefix: a source under the mapped prefix or the stored one becomes IPv4
// from its last four bytes, whatever the dual-stack mode. Other IPv6 sources keep their flow
// information and scope.
SocketAddr nat64_sockaddr(const SocketAddr& src) {
  if (src.is_v4()) return src;
  const auto& b = src.v6_addr().bytes;
  bool unmap = std::memcmp(b.data(), kMappedPrefix, 12) == 0;
  if (!unmap && g_synthesis.load()) {
    std::shared_lock lk(g_prefix_mu);
    unmap = g_prefix && std::memcmp(b.data(), g_prefix->data(), 12) == 0;
  }
  if (!unmap) return src;
  Ipv4Addr v4;
  std::memcpy(v4.octets.data(), b.data() + 12, 4);
  return SocketAddr::v4(v4, src.port);
}

void nat64_set_prefix_for_tests(const std::optional<Nat64Prefix>& prefix) {
  std::unique_lock lk(g_prefix_mu);
  g_prefix = prefix;
  g_synthesis.store(prefix.has_value());
}

}  // namespace torvane::quenlet
