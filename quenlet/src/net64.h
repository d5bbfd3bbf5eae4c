#pragma once
// Dual-stack UDP sockets and NAT64: while dual-stack mode is on, the data plane's sockets are
// IPv6 sockets that also carry IPv4 as IPv4-mapped addresses, IPv4 destinations are rewritten
// with the detected NAT64 prefix (or mapped), and IPv6 sources are turned back into IPv4.
// The state is process-wide and never reset.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

using Nat64Prefix = std::array<uint8_t, 12>;

// Binds a UDP socket for the data plane on `port` (0: ephemeral): [::] with IPV6_V6ONLY off
// while dual-stack mode is on, else 0.0.0.0. The error is the operating system's text.
Result<UdpSocketPtr> udp_bind_for_path(uint16_t port);

bool socket_is_ipv6(const UdpSocket& s);

// Runs the detection (ipv4only.arpa when no IPv4 route exists); a text only when the stored
// prefix changed.
std::optional<std::string> nat64_detect();

bool nat64_active();  // dual-stack mode
// Switches dual-stack mode; nothing in the service turns it on by itself (tests do).
void set_dual_stack_mode(bool on);

// Where to send a datagram for `dest`.
SocketAddr nat64_map_target(const SocketAddr& dest);
SocketAddr map_with_prefix(const SocketAddr& dest, const std::optional<Nat64Prefix>& prefix);
// The mapping state read once, for senders of many datagrams.
struct Nat64Snapshot {
  bool dual_stack = false;
  std::optional<Nat64Prefix> prefix;  // set only while synthesis is on
  SocketAddr map(const SocketAddr& dest) const { return dual_stack ? map_with_prefix(dest, prefix) : dest; }
};
Nat64Snapshot nat64_snapshot();

// A received source as the rest of the system compares and stores it.
SocketAddr nat64_sockaddr(const SocketAddr& src);

// Test hook: the prefix and synthesis flag as detection would leave them.
void nat64_set_prefix_for_tests(const std::optional<Nat64Prefix>& prefix);

}  // namespace torvane::quenlet
