#pragma once
// Offloads between the TUN device and user space. With IFF_VNET_HDR every packet carries a
// small header (the virtio net header) that says whether its checksum is still to be filled in
// and whether it is a super-packet (up to 64 KiB of one TCP or UDP flow) to be cut into
// segments. The adapter hands us super-packets, which are segmented here before encryption;
// decrypted TCP segments of one flow are joined again into super-packets for the adapter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvane::quenlet::platform {

inline constexpr size_t kOffloadHeaderLen = 10;

struct OffloadHeader {
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // bytes of headers before the payload
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksummed part starts (the transport header)
  uint16_t csum_offset = 0;  // the checksum field, from csum_start

  bool operator==(const OffloadHeader&) const = default;
  // In the device's byte order (little-endian on the hosts we run on).
  void encode(uint8_t out[kOffloadHeaderLen]) const;
  static OffloadHeader decode(const uint8_t in[kOffloadHeaderLen]);
};

// One's-complement sums: `checksum_sum` adds `data` to a running 64-bit sum, `checksum_fold`
// folds it to 16 bits (not complemented).
uint64_t checksum_sum(const uint8_t* data, size_t len, uint64_t sum);
uint16_t checksum_fold(uint64_t sum);
// The pseudo-header sum of an IPv4 (4-byte addresses) or IPv6 (16-byte) packet.
uint64_t pseudo_header_sum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto, size_t l4_len);

// Turns what the adapter handed over into plain, fully checksummed IP packets: a super-packet
// into its segments (IPv4 total length, id and header checksum; IPv6 payload length; TCP
// sequence numbers with FIN and PSH only on the last segment and CWR only on the first; UDP
// lengths; every transport checksum complete), a single packet with a pending checksum
// completed in place. The segments live in `arena` (the packet itself when it is one), each with
// `headroom` bytes before it and `tailroom` after it that the caller may fill; false for
// anything malformed, which is dropped. With `tails`, the payloads of cut segments are not
// copied: each segment's last tails[i].size() bytes in the arena are left for the caller, and
// tails[i] is that payload inside `pkt` (empty for a packet not cut).
bool segment_packet(const OffloadHeader& h, uint8_t* pkt, size_t len, std::vector<uint8_t>& arena,
                    std::vector<std::span<const uint8_t>>& out, size_t headroom = 0, size_t tailroom = 0,
                    std::vector<std::span<const uint8_t>>* tails = nullptr);

// A write to the adapter: one plain packet (empty header), or a super-packet: the first
// segment with its headers made the whole packet's, then the payloads of the others.
struct AdapterWrite {
  OffloadHeader hdr;
  std::vector<std::span<const uint8_t>> pieces;
  size_t size() const;
};

// Joins TCP segments that continue one another (same addresses, ports, acknowledgement, flags,
// options and IP fields, equal-sized segments but for a shorter last one, PSH ending a run) into
// super-packets of at most 65535 bytes, with the transport checksum left partial for the
// system. Everything else passes unchanged; the order within each flow is kept. The first
// segment of each run is changed in place; `packets` must outlive the writes in `out`.
void coalesce_segments(std::vector<std::vector<uint8_t>>& packets, std::vector<AdapterWrite>& out);

}  // namespace torvane::quenlet::platform
