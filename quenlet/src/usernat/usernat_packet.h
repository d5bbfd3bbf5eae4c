#pragma once
// The packet work of the exit NAT that needs no socket: reading a peer's IP packet, the
// destinations the NAT refuses, the flow key, the DNS payload-size clamp and the IP/UDP packet
// that carries a UDP answer back to a peer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_addr.h"
#include "common/keyed_hash.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet::usernat {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// Largest UDP answer payloads that fit a 1280-byte packet.
inline constexpr size_t kMaxUdpAnswerV4 = 1252;
inline constexpr size_t kMaxUdpAnswerV6 = 1232;
// The EDNS payload size that outgoing DNS queries may advertise at most.
inline constexpr uint16_t kDnsEdnsClamp = 1220;

enum class Transport : uint8_t { Tcp, Udp };

struct FlowKey {
  SocketAddr src;  // the peer side, as in the packet
  SocketAddr dst;  // the internet side
  Transport transport = Transport::Tcp;
  bool operator==(const FlowKey&) const = default;
};

// Keys hash with a random seed of each table's own.
struct FlowKeyHash {
  KeyedHash h;
  size_t operator()(const FlowKey& k) const;
};

// What the loop reads of a peer packet: addresses, transport and where the transport segment
// lies. The segment ends at the packet's own length field (IPv4 total length, IPv6 40 plus the
// payload length), never at trailing bytes after it.
struct PeerPacket {
  IpAddr src, dst;
  uint8_t transport = 0;
  size_t l4_offset = 0;
  size_t l4_end = 0;
  uint8_t version = 4;
};
std::optional<PeerPacket> classify_packet(std::span<const uint8_t> pkt);

// The TCP segment's ports and flags, when the header is sound (at least 20 bytes, data offset
// 5 or more and within the segment).
struct TcpSegment {
  uint16_t src_port = 0, dst_port = 0;
  uint8_t flags = 0;
  bool syn_only() const { return (flags & 0x02) && !(flags & 0x10); }
};
std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> pkt, const PeerPacket& pp);

// The UDP datagram's ports and payload (bytes 8 up to the UDP length), when the UDP length is
// at least 8 and within the segment.
struct UdpDatagram {
  uint16_t src_port = 0, dst_port = 0;
  std::span<const uint8_t> payload;
};
std::optional<UdpDatagram> parse_udp(std::span<const uint8_t> pkt, const PeerPacket& pp);

// Destinations the NAT never opens a flow to, whatever the peer asks: loopback, "this
// network", link-local, multicast and broadcast, IPv4-mapped IPv6 and the overlay ranges.
// The exit's own addresses are refused separately (they change while the NAT runs).
bool refused_destination(const IpAddr& dst);

// Caps the payload size that the OPT record of a DNS message advertises at 1220; leaves any
// message it cannot walk unchanged. Never fails.
void clamp_dns_edns_payload(std::vector<uint8_t>& msg);

// The complete IP/UDP packet carrying `payload` from the key's destination back to its source
// (IPv4: 28 + n bytes, don't-fragment, TTL 64; IPv6: 48 + n bytes, hop limit 64), or nothing
// when the families differ or the payload is longer than 1252 (IPv4) or 1232 (IPv6) bytes.
std::optional<std::vector<uint8_t>> build_udp_answer(const FlowKey& key, std::span<const uint8_t> payload);

}  // namespace torvane::quenlet::usernat
