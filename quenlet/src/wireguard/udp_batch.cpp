/*
 * Sends and receives UDP datagrams in batches through the kernel's segmentation and coalescing,
 * with one call per datagram as the fallback for sending. configure_udp_batching probes a socket,
 * and callers pass its two answers back as `allow_segmentation` and `batched`, since nothing is
 * remembered here. A send maps the destination, tries one segmented sendmsg and, if that fails,
 * goes on to a sendto loop, so only errors of the loop are reported. A receive returns the segment
 * size by which the caller cuts the buffer apart.
 */
#include "quenlet/src/wireguard/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text_util.h"
#include "quenlet/src/net64.h"

#ifndef UDP_SEGMENT
// For system headers that lack these two names; the numbers are the Linux kernel's own option
// values.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace torvane::quenlet {

namespace {

// Datagrams gathered for one segmented send at most (the system's own limit is 64 or more).
constexpr size_t kMaxGathered = 64;

// A sendmsg of `n` pieces that the system cuts into datagrams of `segment` bytes.
struct SegmentedMsg {
  msghdr m{};
  // Aligned so that a cmsghdr can be written in place, with room for one 16-bit value.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  SegmentedMsg(sockaddr_storage& ss, socklen_t sl, iovec* iov, size_t n, size_t segment) {
    m.msg_name = &ss;
    m.msg_namelen = sl;
    m.msg_iov = iov;
    m.msg_iovlen = n;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux 18 bytes
    // here against a buffer of 24.
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel takes the size as 16 bits, so `segment` has to be at most 65535.
    uint16_t s16 = uint16_t(segment);
    std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
  }
  // The msghdr points at this object's own control buffer, and a copy would still point at the
  // buffer of the object it came from.
  SegmentedMsg(const SegmentedMsg&) = delete;
  SegmentedMsg& operator=(const SegmentedMsg&) = delete;
};

}  // namespace

bool udp_batch_value_enabled(const std::optional<std::string>& value) {
  return switch_value_on(value ? value->c_str() : nullptr);
}

bool udp_batch_enabled() {
  const char* env = std::getenv("TORVANE_UDP_BATCH");
  return udp_batch_value_enabled(env ? std::optional<std::string>(env) : std::nullopt);
}

std::pair<bool, bool> configure_udp_batching(const UdpSocket& sock) {
  if (!udp_batch_enabled()) return {false, false};
  int seg = 1280, zero = 0, on = 1;
  // A probe: sets a socket-wide segment size and takes it back, or later plain sends would be cut
  // too. Sending counts as batched only if both calls succeed; the real size travels with each
  // message.
  bool send = ::setsockopt(sock.fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0 &&
              ::setsockopt(sock.fd(), SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  // Unlike the send probe this stays on, so receives on the socket need `batched` true to learn
  // where one datagram ends.
  bool recv = ::setsockopt(sock.fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return {send, recv};
}

void disable_udp_connreset(const UdpSocket& sock, const LogSink& log) {
  int off = 0;
  int level = sock.is_v6() ? IPPROTO_IPV6 : IPPROTO_IP;
  int opt = sock.is_v6() ? IPV6_RECVERR : IP_RECVERR;
  if (::setsockopt(sock.fd(), level, opt, &off, sizeof off) != 0 && log)
    log("data_plane: SIO_UDP_CONNRESET disable failed — 10054 recv noise may persist");
}

void set_socket_buffers(const UdpSocket& sock, int bytes) {
  // The forced option may exceed the system's maximum but needs privileges; the plain one is held
  // to that maximum.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::optional<CoalescedReceive> recv_coalesced(const UdpSocket& sock, bool batched, uint8_t* buf, size_t cap,
                                               int* error) {
  sockaddr_storage ss{};
  iovec iov{buf, cap};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = sizeof ss;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // Without a control buffer the segment size cannot be delivered, and the whole length is then
  // taken as one datagram.
  if (batched) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    n = ::recvmsg(sock.fd(), &m, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  CoalescedReceive r;
  r.length = size_t(n);
  auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), m.msg_namelen);
  if (!src) {
    if (n == 0) {  // a shut-down socket reports no sender
      r.segment = 1;
      return r;
    }
    // The datagram has already been taken off the socket, so one whose sender address cannot be
    // converted is lost to the caller.
    if (error) *error = EAFNOSUPPORT;
    return std::nullopt;
  }
  r.source = *src;
  // Never 0, so a caller can divide by it or step through the buffer with it even after an empty
  // datagram.
  r.segment = r.length ? r.length : 1;
  if (batched) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // With 3000 bytes received and a size of 1280, the buffer holds datagrams of 1280, 1280
        // and 440 bytes.
        if (seg > 0) r.segment = size_t(seg);
      }
    }
  }
  return r;
}

int send_segmented(const UdpSocket& sock, bool allow_segmentation, const SocketAddr& dest, const uint8_t* buf,
                   size_t total, size_t segment) {
  // A step of 0 would keep the loop below from ever advancing.
  if (segment == 0) return 0;
  SocketAddr to = nat64_map_target(dest);
  sockaddr_storage ss;
  socklen_t sl = to.to_sockaddr(ss);
  if (total > segment && allow_segmentation) {
    iovec iov{const_cast<uint8_t*>(buf), total};
    SegmentedMsg sm(ss, sl, &iov, 1, segment);
    // Any other result falls through to the loop, which starts again at the first byte. A run too
    // long for one segmented send therefore still leaves, datagram by datagram.
    if (::sendmsg(sock.fd(), &sm.m, MSG_NOSIGNAL) == ssize_t(total)) return 0;
  }
  for (size_t off = 0; off < total; off += segment) {
    size_t n = std::min(segment, total - off);
    if (::sendto(sock.fd(), buf + off, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl) < 0) return errno;
  }
  return 0;
}

int UdpSocket::send_datagrams(bool allow_segmentation, const SocketAddr& dest,
                              std::span<const std::span<const uint8_t>> datagrams) const {
  if (datagrams.empty() || datagrams.front().empty()) return 0;
  // The iovec array below has room for kMaxGathered entries, so longer lists go to the base class.
  if (datagrams.size() > kMaxGathered) return UdpBind::send_datagrams(allow_segmentation, dest, datagrams);
  SocketAddr to = nat64_map_target(dest);
  sockaddr_storage ss;
  socklen_t sl = to.to_sockaddr(ss);
  if (datagrams.size() > 1 && allow_segmentation) {
    iovec iov[kMaxGathered];
    size_t total = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
      iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      total += datagrams[i].size();
    }
    // The kernel cuts the joined bytes at every multiple of the first datagram's size, so all but
    // the last must have exactly that size: 1280, 1280 and 440 come out as given, while 1280, 440
    // and 1280 would be cut in the wrong places.
    SegmentedMsg sm(ss, sl, iov, datagrams.size(), datagrams.front().size());
    if (::sendmsg(fd(), &sm.m, MSG_NOSIGNAL) == ssize_t(total)) return 0;
  }
  // Stops at the first error; datagrams before it have already been handed to the system.
  for (auto d : datagrams)
    if (::sendto(fd(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl) < 0) return errno;
  return 0;
}

int UdpSocket::send_run(bool allow_segmentation, const SocketAddr& dest, const uint8_t* buf, size_t total,
                        size_t segment) const {
  return send_segmented(*this, allow_segmentation, dest, buf, total, segment);
}

bool UdpSocket::has_waiting() const {
  pollfd p{fd(), POLLIN, 0};
  // A timeout of 0 makes poll return at once. It can also report a mere error condition, hence the
  // look at POLLIN.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

std::optional<CoalescedReceive> UdpSocket::receive(bool batched, uint8_t* buf, size_t cap, int* error) const {
  return recv_coalesced(*this, batched, buf, cap, error);
}

}  // namespace torvane::quenlet
