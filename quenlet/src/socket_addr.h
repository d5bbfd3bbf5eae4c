#pragma once
// Socket addresses (IPv4 or IPv6 with port; IPv6 also with flow information and scope) and a
// shared UDP socket around a descriptor.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/ip_addr.h"
#include "common/unique_fd.h"

namespace torvane::quenlet {

struct SocketAddr {
  IpAddr ip = Ipv4Addr{};
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(const Ipv4Addr& a, uint16_t port) { return {a, port, 0, 0}; }
  static SocketAddr v6(const Ipv6Addr& a, uint16_t port, uint32_t flow = 0, uint32_t scope = 0) {
    return {a, port, flow, scope};
  }
  bool is_v4() const { return std::holds_alternative<Ipv4Addr>(ip); }
  bool is_v6() const { return !is_v4(); }
  const Ipv4Addr& v4_addr() const { return std::get<Ipv4Addr>(ip); }
  const Ipv6Addr& v6_addr() const { return std::get<Ipv6Addr>(ip); }

  // Every field equal.
  bool operator==(const SocketAddr&) const = default;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  static std::optional<SocketAddr> parse(std::string_view text);

  socklen_t to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
};

struct SocketAddrHash {
  size_t operator()(const SocketAddr& a) const;
};

// Private (RFC 1918, link-local) IPv4 and link-local / unique-local IPv6.
bool is_private_ip(const IpAddr& a);

// The text of errno `err` as the rest of the system shows operating-system errors:
// "Address already in use (os error 98)".
std::string os_error_text(int err);

struct CoalescedReceive {
  size_t length = 0;
  SocketAddr source;
  size_t segment = 1;  // segment size, the whole length when nothing was coalesced
};

// What the data plane sends and receives UDP datagrams through: the system's socket below, or
// an in-memory pair (memory_io.h).
class UdpBind {
 public:
  virtual ~UdpBind() = default;
  // One datagram; false on any error (errno kept).
  virtual bool send_to(const uint8_t* data, size_t len, const SocketAddr& to) const = 0;
  // `total` bytes as datagrams of `segment` bytes (the last may be shorter) to `dest`, mapped
  // for dual-stack first; one segmented send where allowed and possible. 0 or the first errno.
  virtual int send_run(bool allow_segmentation, const SocketAddr& dest, const uint8_t* buf, size_t total,
                       size_t segment) const = 0;
  // The same for datagrams lying apart: all of the first one's size but for a shorter last one.
  // By default they are gathered into one buffer for send_run.
  virtual int send_datagrams(bool allow_segmentation, const SocketAddr& dest,
                             std::span<const std::span<const uint8_t>> datagrams) const;
  // Blocks for one receive (coalesced when `batched`); errno on failure. A length of 0 means the
  // bind was shut down or an empty datagram arrived.
  virtual std::optional<CoalescedReceive> receive(bool batched, uint8_t* buf, size_t cap, int* error) const = 0;
  // Whether a receive would find something at once (a hint; false when it cannot tell).
  virtual bool has_waiting() const { return false; }
  virtual std::optional<SocketAddr> local_addr() const = 0;
  virtual bool is_v6() const = 0;
  // Wakes every blocked receive (and every later one returns at once) and frees the port.
  virtual void shut_down() = 0;
};
using UdpBindPtr = std::shared_ptr<UdpBind>;

// A UDP socket shared by the threads that use it; the descriptor is closed with the last
// reference.
class UdpSocket final : public UdpBind {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_.get(); }
  bool is_v6() const override { return v6_; }
  void set_v6(bool v6) { v6_ = v6; }

  // One datagram; false on any error (errno kept).
  bool send_to(const uint8_t* data, size_t len, const SocketAddr& to) const override;
  std::optional<SocketAddr> local_addr() const override;
  // sendmsg with UDP_SEGMENT and recvmsg with UDP_GRO (udp_batch.cpp).
  int send_run(bool allow_segmentation, const SocketAddr& dest, const uint8_t* buf, size_t total,
               size_t segment) const override;
  int send_datagrams(bool allow_segmentation, const SocketAddr& dest,
                     std::span<const std::span<const uint8_t>> datagrams) const override;
  std::optional<CoalescedReceive> receive(bool batched, uint8_t* buf, size_t cap, int* error) const override;
  bool has_waiting() const override;

  // Wakes every blocked receive and detaches the descriptor from the bound socket, so the port
  // is free at once while the descriptor number stays valid (it then names an unbound socket).
  void shut_down() override;

 private:
  UniqueFd fd_;
  bool v6_ = false;
};
using UdpSocketPtr = std::shared_ptr<UdpSocket>;

}  // namespace torvane::quenlet
