#pragma once
// Where a share connection came in. A TCP socket carries no arrival interface, so the check
// rests on two facts the kernel does keep: the interface that holds the connection's local
// address, and the interface the route back to the peer leaves by. A connection is served
// only when both are the tunnel adapter (the handshake's answer went through the tunnel, so
// only the tunnel peer that owns the address could have completed it), or when it runs from
// loopback to loopback, or from one of the adapter's addresses to itself.
#include <string>

#include <boost/asio/ip/address.hpp>

namespace torvane::talk {

inline constexpr const char* kTunnelAdapterName = "Torvane";

// The check for one accepted connection (its descriptor).
bool connection_arrived_on_adapter(int fd, const std::string& adapter);

// The name of the interface that holds `local` as one of its addresses ("" when none).
std::string interface_holding(const boost::asio::ip::address& local);
// The name of the interface the route to `peer` (from `local`) leaves by ("" when none).
std::string route_interface(const boost::asio::ip::address& peer, const boost::asio::ip::address& local);

}  // namespace torvane::talk
