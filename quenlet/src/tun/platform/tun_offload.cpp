#include "quenlet/src/tun/platform/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvane::quenlet::platform {

namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpUrg = 0x20, kTcpCwr = 0x80;
constexpr size_t kMaxIpPacket = 65535;
constexpr size_t kMaxSegments = 1024;  // far more than 64 KiB of any sane segment size

uint16_t load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, uint16_t(v >> 16));
  store16(p + 2, uint16_t(v));
}
uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void store_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void set_ipv4_checksum(uint8_t* ip, size_t ihl) {
  store16(ip + 10, 0);
  store16(ip + 10, uint16_t(~checksum_fold(checksum_sum(ip, ihl, 0))));
}

// Fills in the transport checksum of [l4, l4 + l4_len) over the pseudo header of `ip`.
void set_l4_checksum(uint8_t* ip, bool v6, size_t l4, size_t l4_len, uint8_t proto) {
  const size_t alen = v6 ? 16 : 4;
  const uint8_t* src = ip + (v6 ? 8 : 12);
  size_t field = l4 + (proto == kProtoTcp ? 16 : 6);
  store16(ip + field, 0);
  uint64_t sum = pseudo_header_sum(src, src + alen, alen, proto, l4_len);
  uint16_t c = uint16_t(~checksum_fold(checksum_sum(ip + l4, l4_len, sum)));
  if (proto == kProtoUdp && c == 0) c = 0xFFFF;
  store16(ip + field, c);
}

}  // namespace

void OffloadHeader::encode(uint8_t out[kOffloadHeaderLen]) const {
  out[0] = flags;
  out[1] = gso_type;
  store_le16(out + 2, hdr_len);
  store_le16(out + 4, gso_size);
  store_le16(out + 6, csum_start);
  store_le16(out + 8, csum_offset);
}

OffloadHeader OffloadHeader::decode(const uint8_t in[kOffloadHeaderLen]) {
  OffloadHeader h;
  h.flags = in[0];
  h.gso_type = in[1];
  h.hdr_len = load_le16(in + 2);
  h.gso_size = load_le16(in + 4);
  h.csum_start = load_le16(in + 6);
  h.csum_offset = load_le16(in + 8);
  return h;
}

namespace {

// The 16-bit words of `p` in the host's order, added 64 bits at a time with the carries kept:
// a one's-complement sum, folded to 64 bits.
uint64_t host_words_sum(const uint8_t* p, size_t n) {
  unsigned __int128 a = 0, b = 0;
  while (n >= 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += w0;
    b += w1;
    p += 16;
    n -= 16;
  }
  a += b;
  // What is left (under 16 bytes, from an even offset) in pieces of 8, 4 and 2 bytes; an odd
  // last byte goes where the first byte of a word lies in the host's order.
  auto piece = [&](auto word, size_t size) {
    if (n < size) return;
    std::memcpy(&word, p, size);
    a += word;
    p += size;
    n -= size;
  };
  piece(uint64_t{0}, 8);
  piece(uint32_t{0}, 4);
  piece(uint16_t{0}, 2);
  piece(uint16_t{0}, 1);
  uint64_t folded = uint64_t(a) + uint64_t(a >> 64);
  if (folded < uint64_t(a)) ++folded;
  return folded;
}

#if defined(__x86_64__)
// The same with 32 bytes a step: the words widened into 32-bit lanes, which cannot overflow
// below 1 MiB (packets stay under 64 KiB); the tail goes the scalar way.
__attribute__((target("avx2"))) uint64_t host_words_sum_avx2(const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero;
  while (n >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    acc0 = _mm256_add_epi32(acc0, _mm256_unpacklo_epi16(v, zero));
    acc1 = _mm256_add_epi32(acc1, _mm256_unpackhi_epi16(v, zero));
    p += 32;
    n -= 32;
  }
  alignas(32) uint32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), acc1);
  uint64_t vec = 0;
  for (uint32_t l : lanes) vec += l;
  const uint64_t rest = host_words_sum(p, n);
  uint64_t total = vec + rest;
  if (total < vec) ++total;
  return total;
}
#endif

}  // namespace

uint64_t checksum_sum(const uint8_t* p, size_t n, uint64_t sum) {
  // The words are added in the host's order and the folded total swapped to network order
  // once: a one's-complement sum allows both.
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const uint64_t host_sum = avx2 && n >= 64 ? host_words_sum_avx2(p, n) : host_words_sum(p, n);
#else
  const uint64_t host_sum = host_words_sum(p, n);
#endif
  uint16_t host = checksum_fold(host_sum);
  if constexpr (std::endian::native == std::endian::big) return sum + host;
  return sum + uint16_t(host << 8 | host >> 8);
}

uint16_t checksum_fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

uint64_t pseudo_header_sum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto, size_t l4_len) {
  uint64_t sum = checksum_sum(src, addr_len, 0);
  sum = checksum_sum(dst, addr_len, sum);
  return sum + proto + (l4_len >> 16) + (l4_len & 0xFFFF);
}

bool segment_packet(const OffloadHeader& h, uint8_t* pkt, size_t len, std::vector<uint8_t>& arena,
                    std::vector<std::span<const uint8_t>>& out, size_t headroom, size_t tailroom,
                    std::vector<std::span<const uint8_t>>* tails) {
  out.clear();
  if (tails) tails->clear();
  if (len == 0) return false;
  const uint8_t gso = h.gso_type & uint8_t(~OffloadHeader::kGsoEcn);
  const bool needs_csum = h.flags & OffloadHeader::kNeedsCsum;
  auto complete_single = [&] {
    if (needs_csum) {
      size_t field = size_t(h.csum_start) + h.csum_offset;
      if (h.csum_start >= len || field + 2 > len) return false;
      uint16_t c = uint16_t(~checksum_fold(checksum_sum(pkt + h.csum_start, len - h.csum_start, 0)));
      if (h.csum_offset == 6 && c == 0) c = 0xFFFF;  // UDP sends a zero sum as all ones
      store16(pkt + field, c);
    }
    out.emplace_back(pkt, len);
    if (tails) tails->emplace_back();
    return true;
  };
  if (gso == OffloadHeader::kGsoNone) return complete_single();
  if (gso != OffloadHeader::kGsoTcp4 && gso != OffloadHeader::kGsoTcp6 && gso != OffloadHeader::kGsoUdpL4) return false;

  const unsigned version = pkt[0] >> 4;
  const bool v6 = version == 6;
  if (!(version == 4 && len >= 20) && !(v6 && len >= 40)) return false;
  if ((gso == OffloadHeader::kGsoTcp4 && v6) || (gso == OffloadHeader::kGsoTcp6 && !v6)) return false;
  const size_t ihl = v6 ? 40 : size_t(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > len) return false;
  const size_t l4 = needs_csum ? h.csum_start : ihl;
  if (l4 < ihl) return false;
  const bool tcp = gso != OffloadHeader::kGsoUdpL4;
  size_t hdr;
  if (tcp) {
    if (l4 + 20 > len) return false;
    size_t thl = size_t(pkt[l4 + 12] >> 4) * 4;
    if (thl < 20) return false;
    hdr = l4 + thl;
  } else {
    hdr = l4 + 8;
  }
  if (hdr > len) return false;
  const size_t payload = len - hdr;
  if (h.gso_size == 0 || payload <= h.gso_size) {
    // Nothing to cut: one packet whose lengths already hold; its checksum may still be due.
    if (!needs_csum) return complete_single();
    const uint8_t proto = tcp ? kProtoTcp : kProtoUdp;
    set_l4_checksum(pkt, v6, l4, len - l4, proto);
    out.emplace_back(pkt, len);
    if (tails) tails->emplace_back();
    return true;
  }
  const size_t seg = h.gso_size;
  const size_t nseg = (payload + seg - 1) / seg;
  if (nseg > kMaxSegments) return false;
  arena.resize(nseg * (headroom + hdr + tailroom) + payload);
  const uint32_t seq0 = tcp ? load32(pkt + l4 + 4) : 0;
  const uint16_t id0 = v6 ? 0 : load16(pkt + 4);
  // The headers' sums without the fields that change from segment to segment (lengths, the
  // IPv4 identification, the sequence number and flags, the checksums), taken once.
  uint8_t small[256];
  std::vector<uint8_t> large;  // headers with IPv6 extensions past 256 bytes
  uint8_t* blank = small;
  if (hdr > sizeof small) {
    large.resize(hdr);
    blank = large.data();
  }
  std::memcpy(blank, pkt, hdr);
  auto zero16 = [&](size_t at) { store16(blank + at, 0); };
  uint64_t ip_base = 0;
  if (!v6) {
    zero16(2), zero16(4), zero16(10);
    ip_base = checksum_sum(blank, ihl, 0);
  }
  const size_t alen = v6 ? 16 : 4;
  const uint8_t* addrs = pkt + (v6 ? 8 : 12);
  if (tcp) {
    zero16(l4 + 4), zero16(l4 + 6), zero16(l4 + 12), zero16(l4 + 16);
  } else {
    zero16(l4 + 4), zero16(l4 + 6);
  }
  const uint64_t l4_base = checksum_sum(blank + l4, hdr - l4,
                                        pseudo_header_sum(addrs, addrs + alen, alen, tcp ? kProtoTcp : kProtoUdp, 0));
  size_t off = headroom;
  for (size_t i = 0; i < nseg; ++i) {
    const size_t chunk = i + 1 < nseg ? seg : payload - i * seg;
    const size_t seg_len = hdr + chunk;
    uint8_t* p = arena.data() + off;
    std::memcpy(p, pkt, hdr);
    const std::span<const uint8_t> payload_of(pkt + hdr + i * seg, chunk);
    if (!tails) std::memcpy(p + hdr, payload_of.data(), chunk);
    if (v6) {
      store16(p + 4, uint16_t(seg_len - 40));
    } else {
      store16(p + 2, uint16_t(seg_len));
      store16(p + 4, uint16_t(id0 + i));
      store16(p + 10, uint16_t(~checksum_fold(ip_base + seg_len + uint16_t(id0 + i))));
    }
    const size_t l4_len = seg_len - l4;
    uint64_t sum = l4_base + l4_len;
    if (tcp) {
      const uint32_t seq = seq0 + uint32_t(i * seg);
      store32(p + l4 + 4, seq);
      uint8_t& flags = p[l4 + 13];
      if (i + 1 < nseg) flags &= uint8_t(~(kTcpFin | kTcpPsh));
      if (i > 0) flags &= uint8_t(~kTcpCwr);
      sum += (seq >> 16) + (seq & 0xFFFF) + load16(p + l4 + 12);
    } else {
      store16(p + l4 + 4, uint16_t(l4_len));
      sum += l4_len;  // the UDP header holds the length the pseudo header does
    }
    uint16_t c = uint16_t(~checksum_fold(checksum_sum(payload_of.data(), payload_of.size(), sum)));
    if (!tcp && c == 0) c = 0xFFFF;
    store16(p + l4 + (tcp ? 16 : 6), c);
    if (tails) tails->push_back(payload_of);
    out.emplace_back(p, seg_len);
    off += seg_len + tailroom + headroom;
  }
  return true;
}

namespace {

// A TCP segment as the coalescer sees it: plain IPv4 (no options, not a fragment) or IPv6
// without extension headers, lengths consistent.
struct TcpSegment {
  bool v6 = false;
  size_t l4 = 0, thl = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

std::optional<TcpSegment> tcp_segment(const std::vector<uint8_t>& p) {
  TcpSegment t;
  if (p.size() < 40) return std::nullopt;
  if ((p[0] >> 4) == 4) {
    if ((p[0] & 0x0F) != 5 || p[9] != kProtoTcp || load16(p.data() + 2) != p.size()) return std::nullopt;
    if (load16(p.data() + 6) & 0x3FFF) return std::nullopt;  // a fragment
    t.l4 = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || p[6] != kProtoTcp || size_t(load16(p.data() + 4)) + 40 != p.size()) return std::nullopt;
    t.v6 = true;
    t.l4 = 40;
  } else {
    return std::nullopt;
  }
  t.thl = size_t(p[t.l4 + 12] >> 4) * 4;
  if (t.thl < 20 || t.l4 + t.thl > p.size()) return std::nullopt;
  t.payload = p.size() - t.l4 - t.thl;
  t.seq = load32(p.data() + t.l4 + 4);
  t.flags = p[t.l4 + 13];
  return t;
}

bool joinable(const TcpSegment& t) {
  return t.payload > 0 && !(t.flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr));
}

bool same_flow(const std::vector<uint8_t>& a, const TcpSegment& ta, const std::vector<uint8_t>& b,
               const TcpSegment& tb) {
  if (ta.v6 != tb.v6) return false;
  const size_t addr = ta.v6 ? 8 : 12, alen = ta.v6 ? 32 : 8;
  return std::memcmp(a.data() + addr, b.data() + addr, alen) == 0 &&
         std::memcmp(a.data() + ta.l4, b.data() + tb.l4, 4) == 0;
}

// Same flow assumed: whether `b` may follow the segments gathered behind `a`.
bool same_headers(const std::vector<uint8_t>& a, const TcpSegment& ta, const std::vector<uint8_t>& b,
                  const TcpSegment& tb) {
  if (ta.thl != tb.thl) return false;
  if (ta.v6) {
    if (std::memcmp(a.data(), b.data(), 4) != 0 || a[7] != b[7]) return false;  // class, flow label, hops
  } else if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) {
    return false;  // TOS, TTL, don't-fragment
  }
  if ((ta.flags & uint8_t(~kTcpPsh)) != (tb.flags & uint8_t(~kTcpPsh))) return false;
  if (std::memcmp(a.data() + ta.l4 + 8, b.data() + tb.l4 + 8, 4) != 0) return false;   // acknowledgement
  return std::memcmp(a.data() + ta.l4 + 20, b.data() + tb.l4 + 20, ta.thl - 20) == 0;  // options
}

struct Run {
  size_t index;   // into the output
  size_t packet;  // the first segment, in the input
  TcpSegment head;
  uint32_t next_seq;
  size_t total;  // bytes of the joined packet
  size_t segments = 1;
};

void finish_run(AdapterWrite& w, const Run& r) {
  if (r.segments < 2) return;
  uint8_t* p = const_cast<uint8_t*>(w.pieces[0].data());  // the first segment, ours to change
  const TcpSegment& t = r.head;
  if (t.v6) {
    store16(p + 4, uint16_t(r.total - 40));
  } else {
    store16(p + 2, uint16_t(r.total));
    set_ipv4_checksum(p, 20);
  }
  const size_t alen = t.v6 ? 16 : 4;
  const uint8_t* src = p + (t.v6 ? 8 : 12);
  store16(p + t.l4 + 16, checksum_fold(pseudo_header_sum(src, src + alen, alen, kProtoTcp, r.total - t.l4)));
  w.hdr.flags = OffloadHeader::kNeedsCsum;
  w.hdr.gso_type = t.v6 ? OffloadHeader::kGsoTcp6 : OffloadHeader::kGsoTcp4;
  w.hdr.hdr_len = uint16_t(t.l4 + t.thl);
  w.hdr.gso_size = uint16_t(t.payload);
  w.hdr.csum_start = uint16_t(t.l4);
  w.hdr.csum_offset = 16;
}

}  // namespace

size_t AdapterWrite::size() const {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

void coalesce_segments(std::vector<std::vector<uint8_t>>& packets, std::vector<AdapterWrite>& out) {
  // The piece lists of earlier writes are kept for the next ones, as is the list of runs, so
  // that a busy writer allocates nothing.
  thread_local std::vector<std::vector<std::span<const uint8_t>>> spare;
  for (auto& w : out) {
    w.pieces.clear();
    spare.push_back(std::move(w.pieces));
  }
  out.clear();
  thread_local std::vector<Run> open;  // runs that may still grow, one per flow
  open.clear();
  auto close_all = [&] {
    for (const auto& r : open) finish_run(out[r.index], r);
    open.clear();
  };
  // The headers were last written on other cores: each is asked for a few packets ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, packets.size()); ++i) __builtin_prefetch(packets[i].data());
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i + kAhead < packets.size()) __builtin_prefetch(packets[i + kAhead].data());
    auto& p = packets[i];
    auto t = tcp_segment(p);
    if (!t) {
      // Not one we can place in a flow (options, a fragment, not TCP): nothing gathered so
      // far may be overtaken by it.
      close_all();
    } else {
      auto it = open.begin();
      for (; it != open.end(); ++it)
        if (same_flow(packets[it->packet], it->head, p, *t)) break;
      if (it != open.end()) {
        const auto& head = packets[it->packet];
        const size_t limit = it->head.v6 ? kMaxIpPacket + 40 : kMaxIpPacket;
        if (joinable(*t) && t->seq == it->next_seq && t->payload <= it->head.payload &&
            it->total + t->payload <= limit && same_headers(head, it->head, p, *t)) {
          auto& w = out[it->index];
          w.pieces.emplace_back(p.data() + t->l4 + t->thl, t->payload);
          uint8_t* h = const_cast<uint8_t*>(head.data());
          std::memcpy(h + it->head.l4 + 14, p.data() + t->l4 + 14, 2);  // the latest window
          it->next_seq += uint32_t(t->payload);
          it->total += t->payload;
          ++it->segments;
          if (t->flags & kTcpPsh) h[it->head.l4 + 13] |= kTcpPsh;
          if ((t->flags & kTcpPsh) || t->payload < it->head.payload) {
            finish_run(w, *it);
            open.erase(it);
          }
          continue;
        }
        // The flow goes on in a new run after this packet.
        finish_run(out[it->index], *it);
        open.erase(it);
      }
      if (joinable(*t) && !(t->flags & kTcpPsh))
        open.push_back(Run{out.size(), i, *t, t->seq + uint32_t(t->payload), p.size()});
    }
    auto& w = out.emplace_back();
    if (!spare.empty()) {
      w.pieces = std::move(spare.back());
      spare.pop_back();
    }
    w.pieces.emplace_back(p);
  }
  close_all();
}

}  // namespace torvane::quenlet::platform
