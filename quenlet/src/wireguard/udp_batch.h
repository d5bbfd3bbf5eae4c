#pragma once
// Batched UDP on Linux: runs of equal-size datagrams leave in one sendmsg with UDP_SEGMENT
// (send offload), and UDP_GRO hands many received datagrams to one recvmsg with their
// segment size. TORVANE_UDP_BATCH switches both off.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/log_sink.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

// Unset, or anything but "0", "no", "off" and "false" (trimmed, any case): on.
bool udp_batch_enabled();
// The same rule applied to a given value (nullopt: unset).
bool udp_batch_value_enabled(const std::optional<std::string>& value);

// (batched send, batched receive) usable on `sock`; both false when the switch is off.
std::pair<bool, bool> configure_udp_batching(const UdpSocket& sock);

// ICMP port-unreachable answers never surface as receive errors on an unconnected Linux UDP
// socket unless IP_RECVERR is on, so this only makes sure it is off; a failure logs the line.
void disable_udp_connreset(const UdpSocket& sock, const LogSink& log);

// Sets SO_RCVBUF and SO_SNDBUF to `bytes` (the forced variants first, for root); failures ignored.
void set_socket_buffers(const UdpSocket& sock, int bytes);

// One receive (coalesced when `batched`); errno on failure. A length of 0 means the socket was
// shut down or an empty datagram arrived.
std::optional<CoalescedReceive> recv_coalesced(const UdpSocket& sock, bool batched, uint8_t* buf, size_t cap,
                                               int* error);

// Sends `total` bytes as datagrams of `segment` bytes (the last may be shorter) to `dest`: one
// UDP_SEGMENT sendmsg when allowed and there is more than one, else (or when that fails) one
// by one. `dest` is mapped for dual-stack first. Returns 0 or the first errno.
int send_segmented(const UdpSocket& sock, bool allow_segmentation, const SocketAddr& dest, const uint8_t* buf,
                   size_t total, size_t segment);

}  // namespace torvane::quenlet
