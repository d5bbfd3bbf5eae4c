// The exit NAT's packet work: reading peer packets, refused destinations, the DNS clamp and
// the UDP answer packets.
#include "quenlet/src/usernat/usernat_packet.h"
#include "quenlet/tests/support/packet_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane::quenlet::usernat {
namespace {

// Takes two digits at a time, so "1234" gives 0x12 and 0x34. The `i + 1` bound drops an unpaired
// last digit.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// IPv4 header (20 bytes) with the given total length and transport, then `l4`, then `trailer`.
std::vector<uint8_t> nat_v4_packet(uint16_t total, uint8_t proto, const std::vector<uint8_t>& l4, size_t trailer = 0) {
  const uint8_t head[20] = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, proto, 0, 0, 100, 64, 0, 7, 203, 0, 113, 9};
  // Whatever the two loops don't overwrite stays 0xEE, and that is the trailer.
  std::vector<uint8_t> p(20 + l4.size() + trailer, 0xEE);
  for (size_t i = 0; i < 20; ++i) p[i] = head[i];
  for (size_t i = 0; i < l4.size(); ++i) p[20 + i] = l4[i];
  return p;
}

TEST(UsernatPacket, ClassifyBoundsTheSegmentByTheIpLength) {
  // Source port 0x9c40 is 40000, and the length field of 12 is the 8-byte UDP header plus 4
  // payload bytes. Behind a 20-byte IP header the exact total is therefore 32.
  std::vector<uint8_t> udp = {0x9c, 0x40, 0, 53, 0, 12, 0, 0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool ok;
    size_t l4_end;
  } cases[] = {
      {"19 bytes of version 4", std::vector<uint8_t>(19, 0x45), false, 0},
      {"empty", {}, false, 0},
      {"version 5", std::vector<uint8_t>(40, 0x55), false, 0},
      {"total length past the buffer", nat_v4_packet(60, 17, udp), false, 0},
      {"exact", nat_v4_packet(32, 17, udp), true, 32},
      {"trailing bytes stay out of the segment", nat_v4_packet(32, 17, udp, 9), true, 32},
      {"IPv6 payload past the buffer",
       [] {
         // The buffer holds the 40-byte IPv6 header plus 8 bytes. A payload length of 9 would end
         // at 49, one byte too far.
         std::vector<uint8_t> p(48, 0);
         p[0] = 0x60;
         p[5] = 9;
         return p;
       }(),
       false, 0},
      {"IPv6 with trailer",
       [] {
         // 40 + 8 puts the segment's end at 48, which leaves 8 of the 56 bytes as trailer.
         std::vector<uint8_t> p(56, 0);
         p[0] = 0x60;
         p[5] = 8;
         p[6] = 17;
         return p;
       }(),
       true, 48},
  };
  for (const auto& c : cases) {
    auto pp = classify_packet(c.pkt);
    ASSERT_EQ(pp.has_value(), c.ok) << c.name;
    if (pp) {
      EXPECT_EQ(pp->l4_end, c.l4_end) << c.name;
    }
  }
  // A UDP length within the segment but past the IP length is refused.
  auto pkt = nat_v4_packet(28, 17, udp, 4);
  auto pp = classify_packet(pkt);
  ASSERT_TRUE(pp);
  // The IP total of 28 leaves only 8 bytes of segment, while the UDP header claims 12. The buffer
  // has 36 bytes, so a check against the buffer size alone would let this through.
  EXPECT_FALSE(parse_udp(pkt, *pp));
  auto good = nat_v4_packet(32, 17, udp, 4);
  auto gp = classify_packet(good);
  auto dg = parse_udp(good, *gp);
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->payload.size(), 4u);
  EXPECT_EQ(dg->dst_port, 53);
  // TCP: data offset below 5 or past the segment.
  std::vector<uint8_t> tcp(20, 0);
  // The high half of byte 12 counts 4-byte words: 4 means 16 bytes, less than the 20-byte minimum
  // header.
  tcp[12] = 0x40;
  auto bad = nat_v4_packet(40, 6, tcp);
  EXPECT_FALSE(parse_tcp(bad, *classify_packet(bad)));
  // Six words are 24 bytes, but the segment has 20. The 4-byte trailer makes the buffer long
  // enough, so only the IP length can cause the refusal.
  tcp[12] = 0x60;
  bad = nat_v4_packet(40, 6, tcp, 4);
  EXPECT_FALSE(parse_tcp(bad, *classify_packet(bad)));
  tcp[12] = 0x50;
  // The header length is valid now, so parsing succeeds and the test turns on the flags: SYN with
  // ACK must not count as opening a connection.
  tcp[13] = 0x12;  // SYN+ACK
  auto synack = nat_v4_packet(40, 6, tcp);
  auto seg = parse_tcp(synack, *classify_packet(synack));
  ASSERT_TRUE(seg);
  EXPECT_FALSE(seg->syn_only());
}

TEST(UsernatPacket, RefusedDestinations) {
  struct Case {
    const char* addr;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"ff02::fb", true},
      {"fd2f:9c0a:71e4::1", true},
      {"::ffff:127.0.0.1", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"203.0.113.9", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"fd2f:9c0a:71e5::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_destination(*parse_ip(c.addr)), c.refused) << c.addr;
}

TEST(UsernatPacket, DnsClampOnlyAtASoundOptRecord) {
  // After the ID and flags come four 16-bit counts. The last one, additional records, is what says
  // whether there is an OPT record to look for.
  const std::string head = "123401000001000000000001";                // one question, one additional
  const std::string question = "076578616d706c6503636f6d0000010001";  // example.com A IN
  struct Case {
    const char* name;
    // In an OPT record (type 0029) the class field carries the UDP payload size: 1000 is 4096 and
    // 04c4 is 1220. Larger values come down to 1220, smaller ones are not raised, and a message
    // that is cut short must come back unchanged. The A record case needs the walk to step over a
    // compressed name (c00c) and 4 data bytes first.
    std::string in, out;
  } cases[] = {
      {"4096 becomes 1220", head + question + "0000291000000000000000", head + question + "00002904c4000000000000"},
      {"1220 stays", head + question + "00002904c4000000000000", head + question + "00002904c4000000000000"},
      {"512 stays", head + question + "0000290200000000000000", head + question + "0000290200000000000000"},
      {"no additional records", "123401000001000000000000" + question, "123401000001000000000000" + question},
      {"cut in the question", head + "076578616d70", head + "076578616d70"},
      {"cut before the class", head + question + "000029", head + question + "000029"},
      {"an A record before the OPT",
       "123401000001000000000002" + question + "c00c000100010000003c000401020304" + "0000291000000000000000",
       "123401000001000000000002" + question + "c00c000100010000003c000401020304" + "00002904c4000000000000"},
      {"record data running past the end", head + question + "c00c000100010000003c00ff01",
       head + question + "c00c000100010000003c00ff01"},
      {"short header", "1234", "1234"},
  };
  for (const auto& c : cases) {
    auto m = unhex(c.in);
    clamp_dns_edns_payload(m);
    // Comparing the whole message also proves that no byte besides the size field changed.
    EXPECT_EQ(m, unhex(c.out)) << c.name;
  }
}

// Sums the pseudo-header (addresses, protocol, UDP length) and then the segment with its checksum
// field included, so a correct checksum folds to zero. `alen` is 4 or 16; both are even, which
// keeps the 16-bit words aligned from one call to the next.
bool checksum_ok(const std::vector<uint8_t>& p, size_t ip_len, const uint8_t* src, const uint8_t* dst, size_t alen) {
  uint32_t sum = quenlet::testing::ref_checksum_add(0, {src, alen});
  sum = quenlet::testing::ref_checksum_add(sum, {dst, alen});
  sum += kProtoUdp;
  sum += uint32_t(p.size() - ip_len);
  sum = quenlet::testing::ref_checksum_add(sum, {p.data() + ip_len, p.size() - ip_len});
  return quenlet::testing::ref_checksum_fold(sum) == 0;
}

TEST(UsernatPacket, UdpAnswersFitTheMtuAndCarryValidChecksums) {
  FlowKey k4{*SocketAddr::parse("100.64.0.7:40000"), *SocketAddr::parse("203.0.113.9:53"), Transport::Udp};
  FlowKey k6{*SocketAddr::parse("[fd2f:9c0a:71e4::7]:40000"), *SocketAddr::parse("[2001:db8::9]:53"), Transport::Udp};
  FlowKey mixed{k4.src, k6.dst, Transport::Udp};
  // One byte over the 1280 limit in each family: 1253 + 8 + 20 and 1233 + 8 + 40 are both 1281.
  // The mixed key is refused despite its small payload, since no single IP header can hold an IPv4
  // and an IPv6 address.
  EXPECT_FALSE(build_udp_answer(k4, std::vector<uint8_t>(1253, 1)));
  EXPECT_FALSE(build_udp_answer(k6, std::vector<uint8_t>(1233, 1)));
  EXPECT_FALSE(build_udp_answer(mixed, std::vector<uint8_t>(10, 1)));

  // The largest payload that fits: 1252 + 8 + 20 = 1280.
  auto p = build_udp_answer(k4, std::vector<uint8_t>(1252, 0xAB));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1280u);
  EXPECT_EQ((*p)[0], 0x45);
  EXPECT_EQ((*p)[6], 0x40);  // don't fragment
  EXPECT_EQ((*p)[8], 64);
  EXPECT_EQ(quenlet::testing::ref_checksum_fold(quenlet::testing::ref_checksum_add(0, {p->data(), 20})),
            0);  // header checksum
  // From the destination back to the source, ports swapped.
  auto pp = classify_packet(*p);
  ASSERT_TRUE(pp);
  EXPECT_EQ(to_string(pp->src), "203.0.113.9");
  EXPECT_EQ(to_string(pp->dst), "100.64.0.7");
  auto dg = parse_udp(*p, *pp);
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->src_port, 53);
  EXPECT_EQ(dg->dst_port, 40000);
  // Offsets 12 and 16 are the IPv4 source and destination.
  EXPECT_TRUE(checksum_ok(*p, 20, p->data() + 12, p->data() + 16, 4));

  // The longer IPv6 header costs 20 more bytes, so the limit is 1232 + 8 + 40 = 1280.
  auto q = build_udp_answer(k6, std::vector<uint8_t>(1232, 0x5A));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1280u);
  EXPECT_EQ((*q)[7], 64);
  // IPv6 keeps its 16-byte addresses at offsets 8 and 24, after the hop limit at byte 7.
  EXPECT_TRUE(checksum_ok(*q, 40, q->data() + 8, q->data() + 24, 16));
}

TEST(UsernatPacket, FlowKeysDifferInEveryPart) {
  FlowKeyHash h;
  FlowKey a{*SocketAddr::parse("100.64.0.7:40000"), *SocketAddr::parse("203.0.113.9:53"), Transport::Udp};
  // Each copy differs from `a` in one part only, so a comparison that skipped the destination,
  // transport or source port would fail here.
  FlowKey b = a, c = a, d = a;
  b.dst = *SocketAddr::parse("203.0.113.10:53");
  c.transport = Transport::Tcp;
  d.src.port = 40001;
  // Checks equality rather than hashes, because unequal keys are allowed to collide.
  for (const auto& x : {b, c, d}) EXPECT_FALSE(a == x);
  EXPECT_EQ(h(a), h(FlowKey(a)));
  // A hash is only meaningful to the hasher that made it, so don't carry values from one table to
  // another.
  FlowKeyHash other;
  // Each table draws its own seed.
  EXPECT_NE(h(a), other(a));
}

}  // namespace
}  // namespace torvane::quenlet::usernat
