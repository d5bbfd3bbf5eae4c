#pragma once
// Crafted IPv4/IPv6 packets with TCP, UDP or ICMP headers for filter tests.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/ip_addr.h"

namespace torvane::quenlet::testing {

// Big-endian fields of a packet.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// A plain reference of the Internet checksum for checking what the code under test wrote:
// the one's-complement sum of `d` continued from `sum`, and its complement (0 when a
// checksum field over the data holds).
inline uint32_t ref_checksum_add(uint32_t sum, std::span<const uint8_t> d) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += uint32_t(d[i] << 8 | d[i + 1]);
  if (i < d.size()) sum += uint32_t(d[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
inline uint16_t ref_checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
// Of an IPv4 packet's header, and of an IPv4 or IPv6 packet's transport part with its pseudo
// header: 0 when the checksum field holds.
inline size_t ref_l4_offset(std::span<const uint8_t> p) { return (p[0] >> 4) == 6 ? 40 : size_t(p[0] & 15) * 4; }
inline uint16_t ref_ip_residue(std::span<const uint8_t> p) {
  return ref_checksum_fold(ref_checksum_add(0, p.first(ref_l4_offset(p))));
}
inline uint16_t ref_l4_residue(std::span<const uint8_t> p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t l4 = ref_l4_offset(p), alen = v6 ? 16 : 4, n = p.size() - l4;
  uint32_t sum = ref_checksum_add(0, p.subspan(v6 ? 8 : 12, 2 * alen));
  const uint8_t tail[4] = {0, v6 ? p[6] : p[9], uint8_t(n >> 8), uint8_t(n)};
  sum = ref_checksum_add(sum, tail);
  return ref_checksum_fold(ref_checksum_add(sum, p.subspan(l4)));
}

struct L4 {
  uint8_t proto = 6;  // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6, anything else as given
  uint16_t sport = 40000;
  uint16_t dport = 9800;
  uint8_t tcp_flags = 0x02;  // SYN
  int l4_len = -1;           // bytes of transport header (-1: the protocol's full header)
};

inline std::vector<uint8_t> l4_bytes(const L4& l) {
  int n = l.l4_len >= 0 ? l.l4_len : l.proto == 6 ? 20 : 8;
  std::vector<uint8_t> t(static_cast<size_t>(n), 0);
  auto put = [&](size_t i, uint8_t v) {
    if (i < t.size()) t[i] = v;
  };
  put(0, l.sport >> 8);
  put(1, l.sport & 0xff);
  put(2, l.dport >> 8);
  put(3, l.dport & 0xff);
  if (l.proto == 6) {
    put(12, 0x50);
    put(13, l.tcp_flags);
  }
  if (l.proto == 17) {
    put(4, static_cast<uint8_t>(n >> 8));
    put(5, static_cast<uint8_t>(n));
  }
  return t;
}

// IPv4 with a 20-byte header; `frag` is the flags/offset field (0x2000 more fragments).
inline std::vector<uint8_t> ipv4_packet(std::string_view src, std::string_view dst, L4 l = {}, uint16_t frag = 0) {
  auto t = l4_bytes(l);
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  size_t total = 20 + t.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 64;
  p[9] = l.proto;
  auto s = *parse_ipv4(src), d = *parse_ipv4(dst);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = s.octets[i];
    p[16 + i] = d.octets[i];
  }
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

inline std::vector<uint8_t> ipv6_packet(std::string_view src, std::string_view dst, L4 l = {}) {
  auto t = l4_bytes(l);
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(t.size() >> 8);
  p[5] = static_cast<uint8_t>(t.size());
  p[6] = l.proto;
  p[7] = 64;
  auto s = *parse_ipv6(src), d = *parse_ipv6(dst);
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = s.bytes[i];
    p[24 + i] = d.bytes[i];
  }
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

}  // namespace torvane::quenlet::testing
