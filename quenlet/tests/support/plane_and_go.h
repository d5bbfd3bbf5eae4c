#pragma once
// Our data plane (vid 1, 100.64.0.1, fd2f:9c0a:71e4::1) in namespace a and wireguard-go in
// namespace b as peer vid 20 at 198.18.0.2:51821, with the overlay ULA fd2f:9c0a:71e4::14.
// The peer is given to our plane by the caller (own account or guest).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include "quenlet/tests/support/dp_netns.h"

namespace torvane::quenlet::testing {

struct PlaneAndGo {
  static constexpr uint32_t kGuestVid = 20;
  static constexpr const char* kOurUla = "fd2f:9c0a:71e4::1";
  static constexpr const char* kTheirUla = "fd2f:9c0a:71e4::14";
  NetnsPair ns;
  WgKeyPair theirs = WgKeyPair::generate();
  WireguardGo go;
  PlaneInNs ours;

  // `keepalive`: wireguard-go's persistent keepalive in seconds (0 for none).
  PlaneAndGo(const std::string& tag, int keepalive = 0)
      : ns(tag, "tvs"),
        go(ns.b(), ns.prefix() + "g", theirs, 51821, "100.64.0.20/32"),
        ours(ns.a(), ns.prefix() + "t", 1, 51820) {
    ns.run_b("ip addr add " + std::string(kTheirUla) + "/128 dev " + go.ifname() + " nodad");
    ns.run_b("ip route add 100.64.0.1/32 dev " + go.ifname());
    ns.run_b("ip -6 route add " + std::string(kOurUla) + "/128 dev " + go.ifname());
    go.add_peer(ours.pub, "100.64.0.1/32," + std::string(kOurUla) + "/128",
                std::string(NetnsPair::kUnderlayA) + ":51820", keepalive);
  }

  // The wireguard-go device as our peer; `my_source` makes it a device of another account.
  DataPlanePeer peer(std::optional<std::string> my_source = std::nullopt) const {
    DataPlanePeer c;
    c.virtual_id = kGuestVid;
    c.wg_public_key = key_hex(theirs.pub);
    c.endpoints = {std::string(NetnsPair::kUnderlayB) + ":51821"};
    c.ipv4 = "100.64.0.20";
    c.my_source_ipv4 = std::move(my_source);
    c.live = true;
    return c;
  }
};

// A TCP listener on [::]:port in `ns` (connections complete in its backlog).
inline int listen_tcp6(const std::string& ns, uint16_t port) {
  int fd = -1;
  in_netns(ns, [&] {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error("listen " + std::to_string(port));
  });
  return fd;
}

// Whether a TCP connection from `ns` to [addr]:port is established within `wait`.
inline bool tcp6_connects(const std::string& ns, const std::string& addr, uint16_t port,
                          std::chrono::milliseconds wait) {
  bool ok = false;
  in_netns(ns, [&] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = to_in6_addr(*parse_ipv6(addr));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(wait.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
    ::close(fd);
  });
  return ok;
}

inline size_t count_lines(LogLines& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.snapshot()) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace torvane::quenlet::testing
