#pragma once
// Reply routing of the exit gateway: every packet the exit NAT sends toward a peer is matched
// to the peer that opened the flow, encrypted with that peer's session and sent on its paths
// (confirmed endpoint, candidates or relay).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/wireguard/data_plane_internal.h"

namespace torvane::quenlet {

// What the NAT's reply pump needs of the data plane. The data plane is held weakly: a NAT
// that outlives its data plane drops its replies.
struct ExitReplyContext {
  std::weak_ptr<DataPlaneShared> plane;
  std::shared_ptr<std::atomic<uint64_t>> replies = std::make_shared<std::atomic<uint64_t>>(0);
};

// The destination of a reply packet (IPv4 bytes 16-19, IPv6 bytes 24-39), or nothing.
std::optional<IpAddr> reply_destination(std::span<const uint8_t> pkt);

// Replies numbered 1 to 5 and every 50th are logged.
bool reply_sampled(uint64_t n);

// The peer a reply goes to: the one recorded for the address when it is still in the table,
// else the first in table order whose overlay address (of the same family) is the address.
PeerEntryPtr choose_reply_peer(const PeerTable& t, const std::optional<uint32_t>& via_vid, const IpAddr& dst);

// Routes, encrypts and sends one reply, or drops it.
void usernat_route_reply(ExitReplyContext& ctx, usernat::Packet pkt);
// The same for replies that came together, in their order: runs of datagrams for one path
// leave in one segmented send where the socket can.
void usernat_route_replies(ExitReplyContext& ctx, std::span<const std::span<const uint8_t>> pkts);

// The NAT's reply callback bound to a context, per packet and per batch.
usernat::ReplyCallback make_exit_reply_callback(const std::shared_ptr<DataPlaneShared>& plane);
usernat::ReplyBatchCallback make_exit_reply_batch_callback(const std::shared_ptr<DataPlaneShared>& plane);

}  // namespace torvane::quenlet
