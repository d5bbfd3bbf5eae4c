// Segmenting the adapter's super-packets and joining received TCP segments back into them.
// Checksums are checked with the packet builder's plain reference sum.
#include "quenlet/src/tun/platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet::platform {
namespace {

using Packet = std::vector<uint8_t>;
namespace t = torvane::quenlet::testing;

// Cuts large packets into segments and joins received TCP segments again, and checks that no byte
// is changed on the way. tcp_packet builds a complete packet, make_partial puts its checksum into
// the form left for offload, tso describes the cut and segments carries it out. split chains these
// to make input for coalesce, and as_delivered cuts the joined writes once more, so joining is
// judged by whether the original segments come back. The helpers share no state; each test builds
// its own packets.
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

using t::be16;
using t::be32;
using t::put16;
using t::put32;


// A TCP packet with `opts` option bytes, `payload` bytes of counting data and a full checksum.
Packet tcp_packet(bool v6, size_t payload, uint32_t seq, uint8_t flags, size_t opts = 0, uint16_t sport = 40000,
                  uint32_t ack = 777, uint8_t first_byte = 0) {
  t::L4 l{6, sport, 9800, flags, int(20 + opts)};
  Packet p = v6 ? t::ipv6_packet("fd7a::1", "fd7a::2", l) : t::ipv4_packet("100.64.0.1", "100.64.0.2", l);
  const size_t l4 = t::ref_l4_offset(p);
  // The data offset counts 32-bit words in the upper four bits: 12 option bytes give 32 / 4 = 8,
  // stored as 0x80. `opts` therefore has to be a multiple of 4.
  p[l4 + 12] = uint8_t(((20 + opts) / 4) << 4);
  for (size_t i = 0; i < opts; ++i) p[l4 + 20 + i] = uint8_t(i == 0 ? 1 : 0x40 + i);  // NOP, then stand-in bytes
  put32(&p[l4 + 4], seq);
  put32(&p[l4 + 8], ack);
  put16(&p[l4 + 14], 512);
  // The bytes count on from the sequence number, so packets that follow each other in sequence
  // also carry continuous data. At sequence 1000 the first byte is 0xE8, and a piece joined at the
  // wrong place is visible.
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(first_byte + seq + i));
  if (v6) {
    put16(&p[4], uint16_t(p.size() - 40));
  } else {
    put16(&p[2], uint16_t(p.size()));
    // A fixed first id, from which the segmenting test expects each further segment to count up.
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // DF
    // The field is cleared first because the sum runs over it; an old value would end up in the
    // new checksum.
    put16(&p[10], 0);
    put16(&p[10], t::ref_ip_residue(p));
  }
  // This comes last because the checksum covers the ports, sequence numbers, options and payload
  // written above.
  put16(&p[l4 + 16], 0);
  put16(&p[l4 + 16], t::ref_l4_residue(p));
  return p;
}

// The TCP checksum field as the system leaves it for offload: the pseudo-header sum only.
void make_partial(Packet& p) {
  const bool v6 = (p[0] >> 4) == 6;
  // The protocol is byte 6 in IPv6 and byte 9 in IPv4. The checksum lies 16 bytes into a TCP
  // header and 6 into a UDP one.
  const size_t l4 = t::ref_l4_offset(p), alen = v6 ? 16 : 4, field = l4 + (p[v6 ? 6 : 9] == 6 ? 16 : 6);
  const uint8_t* src = p.data() + (v6 ? 8 : 12);
  // The length summed here is that of the whole super-packet, so the value is not right for a
  // shorter segment until the segmenter has accounted for that segment's own length.
  put16(&p[field], checksum_fold(pseudo_header_sum(src, src + alen, alen, p[v6 ? 6 : 9], p.size() - l4)));
}

// The result is copied out of the spans because `arena` and `p` end with this function. With
// expect_ok false it checks that the packet is refused.
std::vector<Packet> segments(const OffloadHeader& h, Packet p, bool expect_ok = true) {
  std::vector<uint8_t> arena;
  std::vector<std::span<const uint8_t>> out;
  EXPECT_EQ(segment_packet(h, p.data(), p.size(), arena, out), expect_ok);
  std::vector<Packet> r;
  for (auto s : out) r.emplace_back(s.begin(), s.end());
  return r;
}

// Takes the header length from the packet's own data offset, so options are counted: IPv4 with 12
// option bytes gives 20 + 32 = 52, with the checksum start at 20 and its offset at 16.
OffloadHeader tso(const Packet& p, uint16_t gso) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t l4 = t::ref_l4_offset(p);
  return OffloadHeader{OffloadHeader::kNeedsCsum,
                       v6 ? OffloadHeader::kGsoTcp6 : OffloadHeader::kGsoTcp4,
                       uint16_t(l4 + (p[l4 + 12] >> 4) * 4),
                       gso,
                       uint16_t(l4),
                       16};
}

// The word-wise sum against the plain one of 16-bit network-order words, for every tail length,
// unaligned starts, a running sum carried in and words that carry out of every lane.
TEST(TunOffload, ChecksumSumMatchesThePlainSum) {
  Packet data(300);
  // A hundred 0xFF bytes in front force carries; the rest vary so that swapped or skipped bytes
  // change the sum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i < 100 ? 0xFF : i * 37 + 11);
  auto plain = [](const uint8_t* p, size_t n, uint64_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint64_t(p[i]) << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2) sum += uint64_t(p[n - 1]) << 8;
    return sum;
  };
  for (size_t start : {0, 1, 3}) {
    for (size_t n = 0; n + start <= data.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " length " << n);
      // 0x1FFFE does not fit 16 bits, so folding has to add the carry back in: 1 + 0xFFFE =
      // 0xFFFF.
      for (uint64_t carried : {uint64_t(0), uint64_t(0x1FFFE)}) {
        // The folded values are compared, since two correct running sums may differ before
        // folding.
        EXPECT_EQ(checksum_fold(checksum_sum(data.data() + start, n, carried)),
                  checksum_fold(plain(data.data() + start, n, carried)));
      }
    }
  }
}

TEST(TunOffload, HeaderRoundTripsInDeviceOrder) {
  // Both bytes of 0x0102 and of 1448 (0x05A8) differ, so the checks below notice a swapped order.
  // The round trip alone would not, if encode and decode made the same swap.
  OffloadHeader h{1, 4, 0x0102, 1448, 40, 16};
  uint8_t b[kOffloadHeaderLen];
  h.encode(b);
  EXPECT_EQ(b[2], 0x02);  // little-endian fields
  EXPECT_EQ(b[4], 1448 & 0xFF);
  EXPECT_EQ(OffloadHeader::decode(b), h);
}

TEST(TunOffload, TcpSuperPacketsSplitIntoValidSegments) {
  struct Case {
    bool v6;
    size_t payload;
    uint16_t gso;
    size_t opts;
    uint8_t flags;
  } cases[] = {
      {false, 64000, 1380, 0, kAck | kPsh},             // odd tail
      {true, 64000, 1360, 12, kAck | kPsh},             // IPv6 with options
      {false, 1380 * 4, 1380, 12, kAck | kFin | kPsh},  // exact multiple, FIN
      {false, 1001, 7, 0, kAck | kCwr},                 // tiny odd segments, CWR first only
      {true, 3, 1400, 0, kAck | kPsh},                  // smaller than one segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v6 " << c.v6 << " payload " << c.payload << " gso " << c.gso);
    // The sequence starts 4096 below 2^32. With segments of 1380 bytes the fourth one begins at
    // 4140 and so has to carry sequence number 44.
    Packet super = tcp_packet(c.v6, c.payload, 0xFFFFF000u, c.flags, c.opts);
    make_partial(super);
    const size_t hdr = t::ref_l4_offset(super) + 20 + c.opts;
    auto segs = segments(tso(super, c.gso), super);
    // Rounded up: 64000 bytes at 1380 make 47 segments, the last of 520, while 1380 * 4 makes
    // exactly 4 with no empty one after them.
    ASSERT_EQ(segs.size(), (c.payload + c.gso - 1) / c.gso);
    Packet joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      const Packet& s = segs[i];
      const size_t l4 = t::ref_l4_offset(s);
      const bool last = i + 1 == segs.size();
      ASSERT_EQ(s.size(), hdr + (last ? c.payload - i * c.gso : c.gso));
      if (c.v6) {
        EXPECT_EQ(be16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(be16(&s[2]), s.size());
        EXPECT_EQ(be16(&s[4]), uint16_t(0x1234 + i));
        EXPECT_EQ(t::ref_ip_residue(s), 0);
      }
      EXPECT_EQ(t::ref_l4_residue(s), 0) << "segment " << i;
      EXPECT_EQ(be32(&s[l4 + 4]), uint32_t(0xFFFFF000u + i * c.gso));  // wraps past 2^32
      // FIN and PSH belong to the end of the data and stay on the last segment; CWR is a single
      // signal and stays on the first. A packet that gives one segment keeps all its flags.
      uint8_t want = c.flags;
      if (!last) want &= uint8_t(~(kFin | kPsh));
      if (i > 0) want &= uint8_t(~kCwr);
      EXPECT_EQ(s[l4 + 13], want) << "segment " << i;
      EXPECT_EQ(0, std::memcmp(&s[l4 + 20], &super[l4 + 20], c.opts));
      // Collects the payloads without their headers; after the loop they must equal the payload of
      // the super-packet.
      joined.insert(joined.end(), s.begin() + long(hdr), s.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), super.begin() + long(hdr)));
  }
}

// Segments cut with room around them (where the data plane seals them in place) are the same
// bytes, each with its room free before and after it inside the arena.
TEST(TunOffload, SegmentsCutWithRoomAreTheSameAndKeepTheirRoom) {
  constexpr size_t kHead = 16, kTail = 16;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    // 9000 bytes at 1300 give seven segments, the last of 1200, so the layout is also checked with
    // a shorter one at the end.
    Packet super = tcp_packet(v6, 9000, 1000, kAck | kPsh, 12);
    make_partial(super);
    const auto plain = segments(tso(super, 1300), super);
    std::vector<uint8_t> arena;
    std::vector<std::span<const uint8_t>> out;
    ASSERT_TRUE(segment_packet(tso(super, 1300), super.data(), super.size(), arena, out, kHead, kTail));
    ASSERT_EQ(out.size(), plain.size());
    const uint8_t* room = arena.data();  // where the room before the next segment begins
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(Packet(out[i].begin(), out[i].end()), plain[i]);
      // The end room of one segment and the front room of the next lie side by side. For IPv4,
      // 1352-byte segments begin 1352 + 32 = 1384 bytes apart.
      EXPECT_EQ(out[i].data(), room + kHead);
      room = out[i].data() + out[i].size() + kTail;
    }
    // The room after the last segment also has to lie inside the arena, or sealing in place would
    // write past its end.
    EXPECT_LE(room, arena.data() + arena.size());
    // Payloads left where they lie: each segment's headers, checksum included, and its payload
    // in the packet make the same segment.
    std::vector<std::span<const uint8_t>> tails;
    ASSERT_TRUE(segment_packet(tso(super, 1300), super.data(), super.size(), arena, out, kHead, kTail, &tails));
    ASSERT_EQ(tails.size(), plain.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // The span still has the length of the full segment, so the payload's length is taken off
      // its end and the bytes come from `tails`.
      Packet whole(out[i].begin(), out[i].end() - long(tails[i].size()));
      whole.insert(whole.end(), tails[i].begin(), tails[i].end());
      EXPECT_EQ(whole, plain[i]);
      // The tails point into the original packet, which therefore has to outlive them.
      EXPECT_GE(tails[i].data(), super.data());
      EXPECT_LE(tails[i].data() + tails[i].size(), super.data() + super.size());
    }
  }
}

TEST(TunOffload, PendingChecksumsAreCompletedAndUdpIsSegmented) {
  // A single TCP packet with its checksum left partial.
  Packet tcp = tcp_packet(false, 333, 5, kAck);
  make_partial(tcp);
  // Type and segment size 0 ask for no cut: the one packet comes back with its checksum completed
  // from byte 20 and stored at 20 + 16.
  auto one = segments(OffloadHeader{OffloadHeader::kNeedsCsum, 0, 0, 0, 20, 16}, tcp);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(t::ref_l4_residue(one[0]), 0);

  // A UDP super-packet (IPv6 and IPv4) into datagrams of 1200 bytes with an odd tail.
  for (bool v6 : {false, true}) {
    t::L4 l{17, 5000, 6000, 0, 8};
    Packet u = v6 ? t::ipv6_packet("fd7a::1", "fd7a::2", l) : t::ipv4_packet("100.64.0.1", "100.64.0.2", l);
    // 5001 bytes make four datagrams of 1200 and a tail of 201, so the last checksum covers an odd
    // length.
    for (int i = 0; i < 5001; ++i) u.push_back(uint8_t(i * 7));
    const size_t l4 = t::ref_l4_offset(u);
    if (v6) {
      put16(&u[4], uint16_t(u.size() - 40));
    } else {
      put16(&u[2], uint16_t(u.size()));
    }
    put16(&u[l4 + 4], uint16_t(u.size() - l4));
    make_partial(u);
    auto segs = segments(OffloadHeader{OffloadHeader::kNeedsCsum, OffloadHeader::kGsoUdpL4, uint16_t(l4 + 8), 1200,
                                       uint16_t(l4), 6},
                         u);
    ASSERT_EQ(segs.size(), 5u);
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].size(), l4 + 8 + (i < 4 ? 1200 : 201));
      // Each datagram needs its own UDP length: 1208 for the first four and 209 for the last.
      EXPECT_EQ(be16(&segs[i][l4 + 4]), segs[i].size() - l4);
      EXPECT_EQ(t::ref_l4_residue(segs[i]), 0);
      if (!v6) {
        EXPECT_EQ(t::ref_ip_residue(segs[i]), 0);
      }
    }
  }
}

// Each header here disagrees with its packet. The refusal itself is checked inside segments, so
// what it returns is dropped.
TEST(TunOffload, MalformedSuperPacketsAreRefused) {
  Packet v4 = tcp_packet(false, 4000, 1, kAck);
  Packet v6 = tcp_packet(true, 4000, 1, kAck);
  segments(tso(v6, 1000) /* TCPv6 header on the v6 packet */, v4, false);  // family mismatch
  OffloadHeader far = tso(v4, 1000);
  // The packet has 20 + 20 + 4000 = 4040 bytes, so this checksum start lies behind its end.
  far.csum_start = 5000;
  segments(far, v4, false);
  // Keeps the IP header and 10 of the 20 TCP bytes, while the offload header still speaks of 40
  // bytes of headers.
  Packet cut(v4.begin(), v4.begin() + 30);  // TCP header cut short
  segments(tso(v4, 1000), cut, false);
  OffloadHeader odd = tso(v4, 1000);
  odd.gso_type = 3;  // UFO: not taken
  segments(odd, v4, false);
}

// Works on a copy, as make_partial changes the packet. The segments come out with complete
// checksums, as a receiver would get them.
std::vector<Packet> split(const Packet& super, uint16_t gso) {
  Packet p = super;
  make_partial(p);
  return segments(tso(p, gso), p);
}

// A write is a list of pieces; its size() has to agree with their sum.
Packet joined(const AdapterWrite& w) {
  Packet p;
  for (auto piece : w.pieces) p.insert(p.end(), piece.begin(), piece.end());
  EXPECT_EQ(p.size(), w.size());
  return p;
}

// `in` is not const, so the tests hand over a copy and compare the result with the original they
// kept.
std::vector<AdapterWrite> coalesce(std::vector<Packet>& in) {
  std::vector<AdapterWrite> out;
  coalesce_segments(in, out);
  return out;
}

// What the adapter would see: every write's segments, in order.
std::vector<Packet> as_delivered(const std::vector<AdapterWrite>& writes) {
  std::vector<Packet> r;
  for (const auto& w : writes) {
    Packet p = joined(w);
    // A default header marks a plain packet with nothing left to cut or complete.
    if (w.hdr == OffloadHeader{}) {
      r.push_back(p);
      continue;
    }
    EXPECT_EQ(w.hdr.flags, OffloadHeader::kNeedsCsum);
    // The 16-bit length field allows 65535 bytes in total for IPv4, but for IPv6 it leaves out the
    // 40-byte header, which gives 65575.
    EXPECT_LE(p.size(), (p[0] >> 4) == 6 ? 65575u : 65535u);
    for (auto& s : segments(w.hdr, p)) r.push_back(s);
  }
  return r;
}

TEST(TunOffload, SegmentsOfOneFlowJoinAndSplitBackUnchanged) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // 15 segments: 14 of 1388 bytes and a last one of 568 that may still join because nothing
    // follows it.
    auto segs = split(tcp_packet(v6, 20000, 100, kAck | kPsh, 12), 1388);
    auto in = segs;
    auto writes = coalesce(in);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].hdr.gso_type, v6 ? OffloadHeader::kGsoTcp6 : OffloadHeader::kGsoTcp4);
    EXPECT_EQ(writes[0].hdr.gso_size, 1388);
    EXPECT_EQ(writes[0].hdr.csum_start, t::ref_l4_offset(segs[0]));
    EXPECT_EQ(writes[0].hdr.csum_offset, 16);
    // Whole packets are compared, IPv4 ids too: split numbered them upwards from the first, and
    // cutting the joined packet numbers them the same way.
    EXPECT_EQ(as_delivered(writes), segs);
  }
}

TEST(TunOffload, CoalescingKeepsEachFlowInOrder) {
  // Six segments at sequence 1000, 2000 and so on to 6000. The single packets below each differ
  // from a proper next segment in one respect, so a case fails for one reason.
  auto flow_a = split(tcp_packet(false, 1000 * 6, 1000, kAck), 1000);
  auto flow_b = split(tcp_packet(false, 1000 * 6, 5000, kAck, 0, 40001), 1000);
  Packet udp = t::ipv4_packet("100.64.0.1", "100.64.0.2", t::L4{17, 1, 2, 0, 8});
  Packet pure_ack = tcp_packet(false, 0, 4000, kAck);
  // Sequence 7000 follows flow_a[5] exactly; just the acknowledgement number differs, 778 against
  // 777.
  Packet other_ack = tcp_packet(false, 1000, 1000 + 6000, kAck, 0, 40000, 778);
  Packet gap = tcp_packet(false, 1000, 9999, kAck);
  Packet fin = tcp_packet(false, 1000, 1000 + 6000, kAck | kFin);
  // Sequence 4000 follows flow_a[2], so this joins as the fourth segment. As cutting makes equal
  // sizes with a shorter one at the end at most, nothing may be added after it.
  Packet shorter = tcp_packet(false, 500, 1000 + 3000, kAck);
  // It follows flow_a[0] in sequence but has 1001 bytes against 1000, and cutting the joined
  // packet at 1000 would not give this segment back.
  Packet big = tcp_packet(false, 1001, 1000 + 1000, kAck);

  struct Case {
    const char* name;
    std::vector<Packet> in;
    // How many segments each write stands for, in write order; a plain packet counts as 1.
    std::vector<size_t> segments_per_write;
  } cases[] = {
      {"two flows interleaved", {flow_a[0], flow_b[0], flow_a[1], flow_b[1], flow_a[2], flow_b[2]}, {3, 3}},
      {"a UDP datagram ends every run", {flow_a[0], flow_a[1], udp, flow_a[2], flow_a[3]}, {2, 1, 2}},
      {"a pure ACK of the flow ends its run", {flow_a[0], flow_a[1], pure_ack, flow_a[2]}, {2, 1, 1}},
      {"another acknowledgement", {flow_a[0], flow_a[1], flow_a[2], flow_a[3], flow_a[4], flow_a[5], other_ack}, {6, 1}},
      {"a sequence gap", {flow_a[0], gap, flow_a[1]}, {1, 1, 1}},
      {"FIN is never joined", {flow_a[0], flow_a[1], flow_a[2], flow_a[3], flow_a[4], flow_a[5], fin}, {6, 1}},
      {"a shorter segment ends the run", {flow_a[0], flow_a[1], flow_a[2], shorter, flow_a[3]}, {4, 1}},
      {"a longer segment starts a new run", {flow_a[0], big}, {1, 1}},
      {"a lone segment stays plain", {flow_a[0]}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.in;
    auto writes = coalesce(in);
    std::vector<size_t> got;
    for (const auto& w : writes) got.push_back(w.hdr == OffloadHeader{} ? 1 : segments(w.hdr, joined(w)).size());
    EXPECT_EQ(got, c.segments_per_write);
    auto out = as_delivered(writes);
    // Per flow (source port, or not TCP), the packets come out as they went in, byte for byte.
    auto key = [](const Packet& p) { return p[9] == 6 ? be16(&p[20]) : 0; };
    // IPv4 ids of joined segments are renumbered from the first, as the system does.
    auto no_id = [](Packet p) {
      // Clears the id and the IPv4 header checksum, which changes with the id.
      p[4] = p[5] = p[10] = p[11] = 0;
      return p;
    };
    // Order is checked inside each flow and not between flows: two interleaved flows come out as
    // three segments of one and then three of the other.
    for (uint16_t k : {uint16_t(0), uint16_t(40000), uint16_t(40001)}) {
      std::vector<Packet> want, have;
      for (const auto& p : c.in)
        if (key(p) == k) want.push_back(no_id(p));
      for (const auto& p : out)
        if (key(p) == k) have.push_back(no_id(p));
      EXPECT_EQ(have, want) << "flow " << k;
    }
  }
}

TEST(TunOffload, JoinedPacketsStayWithinTheIpLimit) {
  auto segs = split(tcp_packet(false, 1400 * 50, 1, kAck), 1400);
  auto in = segs;
  auto writes = coalesce(in);
  ASSERT_EQ(writes.size(), 2u);
  size_t first = segments(writes[0].hdr, joined(writes[0])).size();
  // 65535 less 40 bytes of headers leaves room for 46 segments of 1400. A 47th would make 65840
  // bytes, so the other four go into the second write.
  EXPECT_EQ(first, (65535 - 40) / 1400);
  EXPECT_EQ(as_delivered(writes), segs);
}

}  // namespace
}  // namespace torvane::quenlet::platform
