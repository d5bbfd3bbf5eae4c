#include "quenlet/src/usernat/usernat_packet.h"

#include <cstring>

#include "quenlet/src/tun/platform/tun_offload.h"

namespace torvane::quenlet::usernat {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

const uint8_t* addr_bytes(const IpAddr& a, size_t& n) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) {
    n = 4;
    return v4->octets.data();
  }
  n = 16;
  return std::get<Ipv6Addr>(a).bytes.data();
}

void hash_addr(std::vector<uint8_t>& buf, const SocketAddr& s) {
  size_t n;
  const uint8_t* b = addr_bytes(s.ip, n);
  buf.push_back(uint8_t(n));
  buf.insert(buf.end(), b, b + n);
  buf.push_back(uint8_t(s.port >> 8));
  buf.push_back(uint8_t(s.port));
}

}  // namespace

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::vector<uint8_t> buf;
  buf.reserve(44);
  hash_addr(buf, k.src);
  hash_addr(buf, k.dst);
  buf.push_back(uint8_t(k.transport));
  return h.bytes(buf.data(), buf.size());
}

std::optional<PeerPacket> classify_packet(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  PeerPacket pp;
  const uint8_t* p = pkt.data();
  uint8_t version = p[0] >> 4;
  if (version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    size_t end = 40 + size_t(be16(p + 4));
    if (end > pkt.size()) return std::nullopt;
    Ipv6Addr s, d;
    std::memcpy(s.bytes.data(), p + 8, 16);
    std::memcpy(d.bytes.data(), p + 24, 16);
    pp.src = s;
    pp.dst = d;
    pp.transport = p[6];
    pp.l4_offset = 40;
    pp.l4_end = end;
    pp.version = 6;
    return pp;
  }
  if (version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    size_t ihl = size_t(p[0] & 0x0F) * 4;
    size_t total = be16(p + 2);
    if (ihl < 20 || ihl > pkt.size() || total < ihl || total > pkt.size()) return std::nullopt;
    Ipv4Addr s, d;
    std::memcpy(s.octets.data(), p + 12, 4);
    std::memcpy(d.octets.data(), p + 16, 4);
    pp.src = s;
    pp.dst = d;
    pp.transport = p[9];
    pp.l4_offset = ihl;
    pp.l4_end = total;
    pp.version = 4;
    return pp;
  }
  return std::nullopt;
}

std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> pkt, const PeerPacket& pp) {
  if (pp.l4_end < pp.l4_offset || pp.l4_end - pp.l4_offset < 20) return std::nullopt;
  const uint8_t* t = pkt.data() + pp.l4_offset;
  size_t off = size_t(t[12] >> 4);
  if (off < 5 || off * 4 > pp.l4_end - pp.l4_offset) return std::nullopt;
  return TcpSegment{be16(t), be16(t + 2), t[13]};
}

std::optional<UdpDatagram> parse_udp(std::span<const uint8_t> pkt, const PeerPacket& pp) {
  if (pp.l4_end < pp.l4_offset || pp.l4_end - pp.l4_offset < 8) return std::nullopt;
  const uint8_t* u = pkt.data() + pp.l4_offset;
  size_t len = be16(u + 4);
  if (len < 8 || len > pp.l4_end - pp.l4_offset) return std::nullopt;
  return UdpDatagram{be16(u), be16(u + 2), pkt.subspan(pp.l4_offset + 8, len - 8)};
}

bool refused_destination(const IpAddr& dst) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&dst)) {
    const auto& o = v4->octets;
    if (o[0] == 0 || o[0] == 127) return true;            // this network, loopback
    if (o[0] == 169 && o[1] == 254) return true;          // link-local
    if (o[0] >= 224) return true;                         // multicast, reserved, broadcast
    if (o[0] == 100 && (o[1] & 0xC0) == 64) return true;  // overlay 100.64.0.0/10
    return false;
  }
  const auto& b = std::get<Ipv6Addr>(dst).bytes;
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t zero[16] = {};
  if (std::memcmp(b.data(), loopback, 16) == 0 || std::memcmp(b.data(), zero, 16) == 0) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFF) return true;                           // multicast
  if (b[0] == 0xFD && b[1] == 0x2F && b[2] == 0x9C && b[3] == 0x0A && b[4] == 0x71 && b[5] == 0xE4)
    return true;  // overlay fd2f:9c0a:71e4::/48
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), mapped, 12) == 0) return true;  // ::ffff:a.b.c.d reaches IPv4 hosts
  return false;
}

void clamp_dns_edns_payload(std::vector<uint8_t>& msg) {
  const size_t n = msg.size();
  if (n < 12) return;
  const uint8_t* m = msg.data();
  size_t qd = be16(m + 4), an = be16(m + 6), ns = be16(m + 8), ar = be16(m + 10);
  if (ar == 0) return;
  size_t pos = 12;
  auto skip_name = [&]() -> bool {
    for (;;) {
      if (pos >= n) return false;
      uint8_t b = m[pos];
      if (b == 0) {
        pos += 1;
        return true;
      }
      if (b >= 192) {
        if (pos + 2 > n) return false;
        pos += 2;
        return true;
      }
      pos += 1 + size_t(b);
    }
  };
  auto skip_record = [&]() -> bool {
    if (pos + 10 > n) return false;
    size_t rdlen = be16(m + pos + 8);
    pos += 10;
    if (rdlen > n - pos) return false;
    pos += rdlen;
    return true;
  };
  for (size_t i = 0; i < qd; ++i) {
    if (!skip_name()) return;
    if (pos + 4 > n) return;
    pos += 4;
  }
  for (size_t i = 0; i < an + ns; ++i) {
    if (!skip_name() || !skip_record()) return;
  }
  for (size_t i = 0; i < ar; ++i) {
    if (!skip_name()) return;
    if (pos + 4 > n) return;
    if (be16(m + pos) == 41) {
      if (be16(m + pos + 2) > kDnsEdnsClamp) put16(msg.data() + pos + 2, kDnsEdnsClamp);
      return;
    }
    if (!skip_record()) return;
  }
}

// One's-complement checksum of [p, p + n) continued from `sum`, complemented.
static uint16_t internet_checksum(const uint8_t* p, size_t n, uint64_t sum = 0) {
  return uint16_t(~platform::checksum_fold(platform::checksum_sum(p, n, sum)));
}

std::optional<std::vector<uint8_t>> build_udp_answer(const FlowKey& key, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  const bool v4 = key.src.is_v4() && key.dst.is_v4();
  const bool v6 = key.src.is_v6() && key.dst.is_v6();
  if (!(v4 && n <= kMaxUdpAnswerV4) && !(v6 && n <= kMaxUdpAnswerV6)) return std::nullopt;
  const size_t ip_len = v4 ? 20 : 40;
  std::vector<uint8_t> p(ip_len + 8 + n, 0);
  uint8_t* h = p.data();
  size_t alen;
  const uint8_t* from = addr_bytes(key.dst.ip, alen);  // the answer comes from the destination
  const uint8_t* to = addr_bytes(key.src.ip, alen);
  if (v4) {
    h[0] = 0x45;
    put16(h + 2, uint16_t(28 + n));
    put16(h + 6, 0x4000);
    h[8] = 64;
    h[9] = kProtoUdp;
    std::memcpy(h + 12, from, 4);
    std::memcpy(h + 16, to, 4);
    put16(h + 10, internet_checksum(h, 20));
  } else {
    h[0] = 0x60;
    put16(h + 4, uint16_t(8 + n));
    h[6] = kProtoUdp;
    h[7] = 64;
    std::memcpy(h + 8, from, 16);
    std::memcpy(h + 24, to, 16);
  }
  uint8_t* u = h + ip_len;
  put16(u, key.dst.port);
  put16(u + 2, key.src.port);
  put16(u + 4, uint16_t(8 + n));
  if (n) std::memcpy(u + 8, payload.data(), n);
  uint16_t ck = internet_checksum(u, 8 + n, platform::pseudo_header_sum(from, to, alen, kProtoUdp, 8 + n));
  put16(u + 6, ck == 0 ? 0xFFFF : ck);
  return p;
}

}  // namespace torvane::quenlet::usernat
