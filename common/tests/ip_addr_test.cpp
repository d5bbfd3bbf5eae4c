// IPv4 and IPv6 text forms.
#include <gtest/gtest.h>

#include "common/ip_addr.h"

using namespace torvane;

namespace {

TEST(IpAddr, Ipv4Text) {
  for (const char* ok : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "100.64.0.1"})
    EXPECT_EQ(to_string(*parse_ipv4(ok)), ok);
  // An octet is plain decimal without leading zeros, so "01" and "0004" are refused, as are signs,
  // surrounding spaces and a prefix length.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                          "+1.2.3.4", "1.2.3.-4", "1.2.3.4/32", "a.b.c.d", "1.2.3.0004"})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  // The first octet is the highest byte: 0x0A000001 splits into 0A, 00, 00, 01.
  EXPECT_EQ(Ipv4Addr::from_u32(0x0A000001).octets, (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(parse_ipv4("10.0.0.1")->to_u32(), 0x0A000001u);
}

TEST(IpAddr, Ipv6Text) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"fd2f:9c0a:71e4:0:0:0:ab:cdef", "fd2f:9c0a:71e4::ab:cdef"},
      {"FE80::1", "fe80::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longer run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of two equal runs
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // a single zero group is not shortened
      {"0001:0db8::", "1:db8::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (auto c : cases) {
    auto a = parse_ipv6(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(to_string(*a), c.out) << c.in;
  }
  // The last entry already has eight groups, which leaves "::" no group to stand for.
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "12345::", "g::", "1:", ":1",
                          "::1.2.3", "[::1]", "fe80::1%eth0", "1:2:3:4:5:6:7::8"})
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  EXPECT_TRUE(parse_ipv6("fe80::99")->is_link_local());
  // Link-local is fe80::/10, which ends at febf, so fec0 is the first group past it.
  EXPECT_FALSE(parse_ipv6("fec0::1")->is_link_local());
  EXPECT_EQ(unmapped(*parse_ip("::ffff:1.2.3.4")), IpAddr{*parse_ipv4("1.2.3.4")});
  EXPECT_TRUE(is_v6(unmapped(*parse_ip("::1"))));
}

}  // namespace
