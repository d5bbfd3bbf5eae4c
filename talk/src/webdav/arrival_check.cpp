/*
 * Decides whether an accepted TCP connection belongs to a named network interface. The check reads
 * both ends of the socket and accepts a loopback pair at once. Otherwise it compares the adapter
 * with the owner of the local address and then, unless both ends are the same address, with the
 * interface that the kernel's routing table gives for the way back. A lookup that fails yields an
 * empty name, which cannot equal a non-empty adapter name.
 */
#include "talk/src/webdav/arrival_check.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<asio::ip::address> sock_address(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return std::nullopt;
  asio::ip::tcp::endpoint ep;
  // The endpoint has room for IPv4 and IPv6 socket addresses only, so a longer one must be refused
  // before the copy.
  if (len > ep.capacity()) return std::nullopt;
  memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return plain(ep.address());
}

// Writes one attribute at the aligned end of the message and moves len past it. The buffer must
// have room, as nothing is checked here. rta_len holds the unpadded size, while len advances by
// the padded one.
void add_attr(char* buf, size_t& len, unsigned short type, const void* data, size_t n) {
  auto* rta = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
  memcpy(RTA_DATA(rta), data, n);
  len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
}

}  // namespace

std::string interface_holding(const asio::ip::address& local_in) {
  const asio::ip::address local = plain(local_in);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address, and their pointer is null.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && local.is_v4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      memcpy(b.data(), &sin->sin_addr, 4);
      if (asio::ip::address_v4(b) == local.to_v4()) name = i->ifa_name;
    } else if (i->ifa_addr->sa_family == AF_INET6 && local.is_v6()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      memcpy(b.data(), &sin6->sin6_addr, 16);
      if (asio::ip::address_v6(b) == local.to_v6()) name = i->ifa_name;
    }
  }
  // ifa_name points into the list, so the name had to be copied before this call.
  freeifaddrs(list);
  return name;
}

std::string route_interface(const asio::ip::address& peer_in, const asio::ip::address& local_in) {
  const asio::ip::address peer = plain(peer_in), local = plain(local_in);
  // One route query carries a single address family, so a mixed pair has no answer.
  if (peer.is_v4() != local.is_v4()) return "";
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return "";
  alignas(nlmsghdr) char buf[512] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  nh->nlmsg_type = RTM_GETROUTE;
  nh->nlmsg_flags = NLM_F_REQUEST;
  nh->nlmsg_seq = 1;
  auto* rt = reinterpret_cast<rtmsg*>(NLMSG_DATA(nh));
  const bool v4 = peer.is_v4();
  rt->rtm_family = v4 ? AF_INET : AF_INET6;
  // Full-length prefixes ask about exactly one host at each end.
  rt->rtm_dst_len = v4 ? 32 : 128;
  rt->rtm_src_len = v4 ? 32 : 128;
  size_t len = NLMSG_LENGTH(sizeof(rtmsg));
  if (v4) {
    auto d = peer.to_v4().to_bytes(), s = local.to_v4().to_bytes();
    add_attr(buf, len, RTA_DST, d.data(), 4);
    add_attr(buf, len, RTA_SRC, s.data(), 4);
  } else {
    auto d = peer.to_v6().to_bytes(), s = local.to_v6().to_bytes();
    add_attr(buf, len, RTA_DST, d.data(), 16);
    add_attr(buf, len, RTA_SRC, s.data(), 16);
  }
  // The total is known only after the attributes are in: 28 bytes of headers plus two of 8 make 44
  // for IPv4, two of 20 make 68 for IPv6.
  nh->nlmsg_len = static_cast<unsigned>(len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::string name;
  if (sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(len)) {
    pollfd p{fd, POLLIN, 0};
    alignas(nlmsghdr) char reply[8192];
    // Waits at most one second; a timeout or a failed receive skips the loop and leaves the name
    // empty.
    ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, reply, sizeof reply, 0) : -1;
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // A refusal from the kernel arrives as another message type and is passed over here, which
      // also ends in an empty name.
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* r = reinterpret_cast<rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_type != RTN_UNICAST && r->rtm_type != RTN_LOCAL) continue;
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != RTA_OIF) continue;
        int index;
        memcpy(&index, RTA_DATA(a), sizeof index);
        char ifname[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(index), ifname)) name = ifname;
      }
    }
  }
  close(fd);
  return name;
}

bool connection_arrived_on_adapter(int fd, const std::string& adapter) {
  auto local = sock_address(fd, false), peer = sock_address(fd, true);
  if (!local || !peer) return false;
  if (local->is_loopback() && peer->is_loopback()) return true;
  if (interface_holding(*local) != adapter) return false;
  // Must come before the route test: Linux routes traffic to its own addresses through the
  // loopback interface, so the adapter's name would not come back.
  if (*peer == *local) return true;  // this device, dialling its own overlay address
  return route_interface(*peer, *local) == adapter;
}

}  // namespace torvane::talk
