/*
 * Feeds hand-built IP packets to the filter that decides where a packet from a peer goes: to the
 * TUN, to the exit NAT or nowhere. The main table sends one packet per row through
 * inbound_filter_check and compares both the delivery and the log line. The tests after it look at
 * state that outlives a call: the capability table, the denial log and the peer's last-drop
 * instant. Time is an argument of the checks, so throttle windows are crossed by adding seconds to
 * a start instant, without sleeping. The last test covers two helpers beside the filter, one
 * matching the exit probe's answer and one writing the sampled receive line.
 */
#include "quenlet/src/wireguard/inbound_filter.h"

#include <gtest/gtest.h>

#include <map>

#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet {
namespace {

using testing::ipv4_packet;
using testing::ipv6_packet;
using testing::L4;
using namespace std::chrono_literals;

// Unwraps the parse result without a check, so the text must be a valid address.
Ipv4Addr v4(const char* s) { return *parse_ipv4(s); }
Ipv6Addr v6(const char* s) { return *parse_ipv6(s); }

// Peer 7 of the own account; peer 20 of another account, reached from our 100.80.0.1.
const std::vector<FilterAddress> kOwnAddrs = {{std::nullopt, v4("100.64.0.7"), v6("fd2f:9c0a:71e4::7")}};
const std::vector<FilterAddress> kGuestAddrs = {{v4("100.80.0.1"), v4("100.90.0.20"), v6("fd2f:9c0a:71e4::14")}};
constexpr const char* kMe4 = "100.64.0.1";
constexpr const char* kMe6 = "fd2f:9c0a:71e4::1";
constexpr const char* kGuest6 = "fd2f:9c0a:71e4::14";

// One row of CraftedPackets: the packet, the state the filter sees, and the outcome wanted.
struct FilterCase {
  const char* name;
  bool guest;  // peer 20 (else 7)
  std::vector<uint8_t> pkt;
  // Unset and 0 differ. Unset leaves the table without an entry, and a refusal then says that the
  // guest is not in the list; 0 is an entry that grants no bit, as in the "guest icmpv6" row,
  // where ICMPv6 passes although it is refused without an entry.
  std::optional<uint32_t> caps;     // capability entry for 100.80.0.1
  // Internet sources are accepted only when this equals the sending peer's id: the same packet
  // from peer 7 passes with 7 here and is dropped with 9.
  std::optional<uint32_t> vpn_vid;  // exit peer in use
  bool nat = false;                 // exit NAT running
  InboundDelivery want;
  // A nullptr demands that no line is written at all, so rows that pass also prove the filter
  // stays quiet.
  const char* line;  // expected substring of the only line, or nullptr
};

// The default flags 0x02 are a bare SYN, which opens a connection and so needs a permission. Rows
// that pass 0x12 (SYN-ACK) or 0x10 (ACK) stand for answers within a connection, and these get
// through even to port 22. The -1 asks for a full header; the short-header rows give a byte length
// there instead.
L4 tcp_l4(uint16_t port, uint8_t flags = 0x02) { return {6, 40000, port, flags, -1}; }
// UDP has no flags to tell an answer from a request, so the rows differ by destination port: 50000
// passes as a reply port even without a capability entry, while 53 and 9800 need a permission.
L4 udp_l4(uint16_t port) { return {17, 40000, port, 0, -1}; }

// Runs the rows independently of each other, so a row can be added or moved without changing the
// outcome of its neighbours.
TEST(InboundFilter, CraftedPackets) {
  using D = InboundDelivery;
  const std::vector<FilterCase> cases = {
      // Own account: sources must be the peer's own addresses.
      {"own v4 to overlay", false, ipv4_packet("100.64.0.7", kMe4, tcp_l4(22)), {}, {}, false, D::Tun, nullptr},
      {"own v6 to overlay", false, ipv6_packet("fd2f:9c0a:71e4::7", kMe6, tcp_l4(22)), {}, {}, false, D::Tun, nullptr},
      {"own v4 spoofed",
       false,
       ipv4_packet("100.64.0.9", kMe4, tcp_l4(22)),
       {},
       {},
       false,
       D::Drop,
       "data_plane: drop — vid 7 세션의 출발지 100.64.0.9은 그 피어의 주소가 아님 (출발지 위장 또는 미지의 주소)"},
      {"own v6 spoofed",
       false,
       ipv6_packet("fd2f:9c0a:71e4::9", kMe6, tcp_l4(22)),
       {},
       {},
       false,
       D::Drop,
       "출발지 fd2f:9c0a:71e4::9은"},
      {"not an IP packet", false, {0x10, 0, 0}, {}, {}, false, D::Drop, "출발지 ?은"},
      {"internet-bound without NAT",
       false,
       ipv4_packet("100.64.0.7", "1.1.1.1", udp_l4(53)),
       {},
       {},
       false,
       D::Drop,
       "data_plane: drop — vid 7 internet-bound packet to 1.1.1.1 has no exit NAT to go to"},
      {"internet-bound v6 without NAT",
       false,
       ipv6_packet("fd2f:9c0a:71e4::7", "2001:db8::1", udp_l4(53)),
       {},
       {},
       false,
       D::Drop,
       "to 2001:db8::1 has no exit NAT"},
      {"internet-bound to NAT",
       false,
       ipv4_packet("100.64.0.7", "1.1.1.1", udp_l4(53)),
       {},
       {},
       true,
       D::ExitNat,
       nullptr},
      // Exit peer: internet sources pass, overlay sources are still checked.
      {"exit peer internet source",
       false,
       ipv4_packet("198.51.100.20", kMe4, udp_l4(45001)),
       {},
       7u,
       false,
       D::Tun,
       nullptr},
      {"exit peer overlay spoof",
       false,
       ipv4_packet("100.64.0.9", kMe4, udp_l4(45001)),
       {},
       7u,
       false,
       D::Drop,
       "100.64.0.9은"},
      {"exit peer v6 overlay spoof",
       false,
       ipv6_packet("fd2f:9c0a:71e4::9", kMe6, udp_l4(45001)),
       {},
       7u,
       false,
       D::Drop,
       "fd2f:9c0a:71e4::9은"},
      {"non-exit peer internet source",
       false,
       ipv4_packet("198.51.100.20", kMe4, udp_l4(45001)),
       {},
       9u,
       false,
       D::Drop,
       "198.51.100.20은"},
      // Other account: IPv4 only toward the internet, IPv6 overlay under the capability bits.
      {"guest v4 overlay",
       true,
       ipv4_packet("100.90.0.20", kMe4, tcp_l4(9800)),
       1u,
       {},
       false,
       D::Drop,
       "(다른 계정 피어: IPv6 ULA만 허용, 계정경계)"},
      {"guest share port", true, ipv6_packet(kGuest6, kMe6, tcp_l4(9800)), 1u, {}, false, D::Tun, nullptr},
      {"guest other port",
       true,
       ipv6_packet(kGuest6, kMe6, tcp_l4(22)),
       1u,
       {},
       false,
       D::Drop,
       "guest_filter: 차단 — 게스트 100.80.0.1 → 포트 22 (권한 없는 TCP 접속; 콘솔에서 해당 권한을 체크해야 열립니다)"},
      {"guest no caps entry",
       true,
       ipv6_packet(kGuest6, kMe6, tcp_l4(9800)),
       {},
       {},
       false,
       D::Drop,
       "게스트 100.80.0.1 → 포트 0 (권한 목록에 없는 게스트;"},
      {"guest no caps entry icmp",
       true,
       ipv6_packet(kGuest6, kMe6, {58, 0, 0, 0, 8}),
       {},
       {},
       false,
       D::Drop,
       "권한 목록에 없는 게스트"},
      // Without an entry: answers to this device's own connections to that peer still pass.
      {"no entry syn-ack", true, ipv6_packet(kGuest6, kMe6, tcp_l4(40000, 0x12)), {}, {}, false, D::Tun, nullptr},
      {"no entry ack", true, ipv6_packet(kGuest6, kMe6, tcp_l4(40000, 0x10)), {}, {}, false, D::Tun, nullptr},
      {"no entry udp reply port", true, ipv6_packet(kGuest6, kMe6, udp_l4(50000)), {}, {}, false, D::Tun, nullptr},
      {"no entry udp service port",
       true,
       ipv6_packet(kGuest6, kMe6, udp_l4(9800)),
       {},
       {},
       false,
       D::Drop,
       "게스트 100.80.0.1 → 포트 0 (권한 목록에 없는 게스트;"},
      {"no entry internet",
       true,
       ipv4_packet("100.90.0.20", "1.1.1.1", udp_l4(53)),
       {},
       {},
       true,
       D::Drop,
       "포트 0 (권한 목록에 없는 게스트;"},
      {"guest ack to other port", true, ipv6_packet(kGuest6, kMe6, tcp_l4(22, 0x10)), 1u, {}, false, D::Tun, nullptr},
      {"guest syn-ack", true, ipv6_packet(kGuest6, kMe6, tcp_l4(22, 0x12)), 0u, {}, false, D::Tun, nullptr},
      {"guest chat port bit 8", true, ipv6_packet(kGuest6, kMe6, tcp_l4(9820)), 8u, {}, false, D::Tun, nullptr},
      {"guest talk port bit 8", true, ipv6_packet(kGuest6, kMe6, tcp_l4(9101)), 8u, {}, false, D::Drop, "포트 9101"},
      {"guest talk port bit 16", true, ipv6_packet(kGuest6, kMe6, tcp_l4(9101)), 16u, {}, false, D::Tun, nullptr},
      {"guest share port bit 16", true, ipv6_packet(kGuest6, kMe6, udp_l4(9800)), 16u, {}, false, D::Tun, nullptr},
      {"guest all overlay", true, ipv6_packet(kGuest6, kMe6, tcp_l4(22)), 4u, {}, false, D::Tun, nullptr},
      {"guest udp reply port", true, ipv6_packet(kGuest6, kMe6, udp_l4(50000)), 0u, {}, false, D::Tun, nullptr},
      {"guest udp 53", true, ipv6_packet(kGuest6, kMe6, udp_l4(53)), 1u, {}, false, D::Drop, "포트 53 (권한 없는 UDP;"},
      {"guest icmpv6", true, ipv6_packet(kGuest6, kMe6, {58, 0, 0, 0, 8}), 0u, {}, false, D::Tun, nullptr},
      {"guest other protocol",
       true,
       ipv6_packet(kGuest6, kMe6, {47, 0, 0, 0, 8}),
       1u,
       {},
       false,
       D::Drop,
       "포트 0 (권한 없는 프로토콜;"},
      {"guest v6 fragment header",
       true,
       ipv6_packet(kGuest6, kMe6, {44, 0, 0, 0, 8}),
       1u,
       {},
       false,
       D::Drop,
       "권한 없는 프로토콜"},
      {"guest short tcp header",
       true,
       ipv6_packet(kGuest6, kMe6, {6, 40000, 22, 0x02, 14}),
       1u,
       {},
       false,
       D::Drop,
       "포트 22 (권한 없는 TCP 접속;"},
      {"guest short udp header",
       true,
       ipv6_packet(kGuest6, kMe6, {17, 40000, 53, 0, 6}),
       1u,
       {},
       false,
       D::Drop,
       "포트 53 (권한 없는 UDP;"},
      {"guest tiny udp header",
       true,
       ipv6_packet(kGuest6, kMe6, {17, 40000, 53, 0, 2}),
       1u,
       {},
       false,
       D::Drop,
       "포트 0 (권한 없는 UDP;"},
      {"guest internet without bit",
       true,
       ipv4_packet("100.90.0.20", "1.1.1.1", udp_l4(53)),
       1u,
       {},
       true,
       D::Drop,
       "포트 0 (VPN 출구 미허용;"},
      {"guest internet to NAT",
       true,
       ipv4_packet("100.90.0.20", "1.1.1.1", udp_l4(53)),
       2u,
       {},
       true,
       D::ExitNat,
       nullptr},
      {"guest internet no NAT",
       true,
       ipv4_packet("100.90.0.20", "1.1.1.1", udp_l4(53)),
       2u,
       {},
       false,
       D::Drop,
       "has no exit NAT"},
      // The exit's own networks: closed to guests, open to the owner's devices.
      {"guest exit lan 10/8",
       true,
       ipv4_packet("100.90.0.20", "10.1.2.3", tcp_l4(80)),
       2u,
       {},
       true,
       D::Drop,
       "guest_filter: 차단 — 게스트 100.80.0.1 → 포트 0 (출구의 사설 네트워크;"},
      {"guest exit lan 172.16/12",
       true,
       ipv4_packet("100.90.0.20", "172.31.0.1", udp_l4(53)),
       2u,
       {},
       true,
       D::Drop,
       "(출구의 사설 네트워크;"},
      {"guest exit lan 192.168/16",
       true,
       ipv4_packet("100.90.0.20", "192.168.1.1", tcp_l4(8080)),
       2u,
       {},
       true,
       D::Drop,
       "(출구의 사설 네트워크;"},
      {"guest exit lan fc00::/7",
       true,
       ipv6_packet(kGuest6, "fc00::5", tcp_l4(80)),
       2u,
       {},
       true,
       D::Drop,
       "(출구의 사설 네트워크;"},
      {"guest next to 172.16/12",
       true,
       ipv4_packet("100.90.0.20", "172.32.0.1", tcp_l4(80)),
       2u,
       {},
       true,
       D::ExitNat,
       nullptr},
      {"own device exit lan",
       false,
       ipv4_packet("100.64.0.7", "192.168.1.1", tcp_l4(8080)),
       {},
       {},
       true,
       D::ExitNat,
       nullptr},
      {"guest internet spoofed",
       true,
       ipv4_packet("100.90.0.99", "1.1.1.1", udp_l4(53)),
       2u,
       {},
       true,
       D::Drop,
       "(다른 계정 피어"},
  };
  // One instant serves all rows, which works only because the throttle state is made anew for each
  // of them.
  const auto now = FilterClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table, the denial log and last_drop are fresh for each row. With a shared log, "guest
    // short tcp header" would get no line, because "guest other port" has already reported the
    // same guest and port 22 at the same instant.
    GuestCapTable caps;
    // Entries are keyed by the numeric form of the address. Without caps the table stays empty,
    // which is the "no entry" situation.
    if (c.caps) caps.replace({{v4("100.80.0.1").to_u32(), *c.caps}});
    GuestDenialLog denials;
    std::optional<FilterInstant> last_drop;
    // The peer keeps a pointer to last_drop, through which the filter throttles source failures,
    // so last_drop has to outlive it.
    InboundPeer peer{c.guest ? 20u : 7u, c.guest ? kGuestAddrs : kOwnAddrs, &last_drop};
    auto v = inbound_filter_check(c.pkt, peer, c.vpn_vid, c.nat, caps, denials, now);
    EXPECT_EQ(v.delivery, c.want);
    if (c.line) {
      // Asserted rather than expected, because the next check indexes the first line.
      ASSERT_EQ(v.lines.size(), 1u);
      EXPECT_NE(v.lines[0].find(c.line), std::string::npos) << v.lines[0];
    } else {
      // The streamed front() is evaluated only when the check fails, that is when there is a line
      // to show; it is not called on an empty list.
      EXPECT_TRUE(v.lines.empty()) << v.lines.front();
    }
  }
}

// Calls guest_filter_check directly, without the source check of inbound_filter_check. These
// sources are internet addresses, not the guest's own.
TEST(InboundFilter, GuestFragmentsAndBrokenIpv4HeadersAreDropped) {
  // Reached by an exit peer of another account forwarding internet answers into the overlay.
  GuestCapTable caps;
  // Bit 1 opens port 9800, so the whole packet is allowed and the variants below can only be
  // refused for their shape.
  caps.replace({{v4("100.80.0.1").to_u32(), 1}});
  GuestDenialLog denials;
  const auto now = FilterClock::now();
  const std::vector<Ipv4Addr> cross = {v4("100.80.0.1")};
  auto whole = ipv4_packet("198.51.100.1", kMe4, tcp_l4(9800));
  // Takes the packet by value, so that {} can stand for an empty one, and keeps only the verdict
  // kind.
  auto check = [&](std::vector<uint8_t> p) { return guest_filter_check(p, cross, false, caps, denials, now).kind; };
  EXPECT_EQ(check(whole), GuestVerdict::Allow);
  // 0x2000 is the more-fragments flag with offset 0. This first fragment still carries the
  // permitted port 9800, yet it is refused because it is a fragment.
  EXPECT_EQ(check(ipv4_packet("198.51.100.1", kMe4, tcp_l4(9800), 0x2000)), GuestVerdict::DenySilent);
  // Offset 0x0010 counts units of 8 bytes, so this fragment starts at byte 128; what sits where
  // the ports would be is payload and must not be read as ports.
  EXPECT_EQ(check(ipv4_packet("198.51.100.1", kMe4, tcp_l4(22), 0x0010)), GuestVerdict::DenySilent);
  auto long_ihl = whole;
  long_ihl[0] = 0x4F;  // 60-byte header in a 40-byte packet
  EXPECT_EQ(check(long_ihl), GuestVerdict::DenySilent);
  auto short_ihl = whole;
  // Version 4 with a header length of 4 words, which is 16 bytes and less than the 20 an IPv4
  // header needs.
  short_ihl[0] = 0x44;
  EXPECT_EQ(check(short_ihl), GuestVerdict::DenySilent);
  // With no bytes at all there is not even a version field to read; the filter has to check the
  // length first.
  EXPECT_EQ(check({}), GuestVerdict::DenySilent);
}

// A peer can be reached through several of our addresses, each with its own entry in the table;
// the guest gets the union of their bits.
TEST(InboundFilter, CapabilitiesOfSeveralAddressesCombine) {
  GuestCapTable caps;
  caps.replace({{v4("100.80.0.1").to_u32(), kCapSharePort}, {v4("100.80.0.2").to_u32(), kCapChatPort}});
  std::vector<FilterAddress> addrs = kGuestAddrs;
  addrs.push_back({v4("100.80.0.2"), v4("100.90.0.20"), v6(kGuest6)});
  GuestDenialLog denials;
  std::optional<FilterInstant> last;
  InboundPeer peer{20, addrs, &last};
  const auto now = FilterClock::now();
  for (uint16_t port : {9800, 9820}) {
    auto v = inbound_filter_check(ipv6_packet(kGuest6, kMe6, tcp_l4(port)), peer, {}, false, caps, denials, now);
    EXPECT_EQ(v.delivery, InboundDelivery::Tun) << port;
  }
  // Neither entry grants 9101. The line then names the first address of the list, not both.
  auto v = inbound_filter_check(ipv6_packet(kGuest6, kMe6, tcp_l4(9101)), peer, {}, false, caps, denials, now);
  ASSERT_EQ(v.lines.size(), 1u);
  EXPECT_NE(v.lines[0].find("게스트 100.80.0.1 → 포트 9101"), std::string::npos);
}

// The filter holds no verdict from earlier calls: the same packet changes its outcome as soon as
// the table does. Only the delivery is compared, since these denials share one instant, guest and
// port and the later ones are throttled.
TEST(InboundFilter, ReplacedCapabilityTableTakesEffectAtOnce) {
  GuestDenialLog denials;
  std::optional<FilterInstant> last;
  InboundPeer peer{20, kGuestAddrs, &last};
  auto syn9800 = ipv6_packet(kGuest6, kMe6, tcp_l4(9800));
  const auto now = FilterClock::now();
  GuestCapTable caps;
  EXPECT_EQ(inbound_filter_check(syn9800, peer, {}, false, caps, denials, now).delivery, InboundDelivery::Drop);
  caps.replace({{v4("100.80.0.1").to_u32(), kCapSharePort}});
  EXPECT_EQ(inbound_filter_check(syn9800, peer, {}, false, caps, denials, now).delivery, InboundDelivery::Tun);
  caps.replace({});  // emptied (as after a restart, before the next push): the guest is shut out
  EXPECT_EQ(inbound_filter_check(syn9800, peer, {}, false, caps, denials, now).delivery, InboundDelivery::Drop);
  // The shared empty table has to behave like one that was emptied: no entry, so a new connection
  // is refused.
  EXPECT_EQ(inbound_filter_check(syn9800, peer, {}, false, no_guest_caps(), denials, now).delivery,
            InboundDelivery::Drop);
}

// Two separate throttles are tested: guest denials go by guest and port in the denial log, source
// failures by the peer's own last-drop instant.
TEST(InboundFilter, LinesAreThrottled) {
  GuestCapTable caps;
  caps.replace({{v4("100.80.0.1").to_u32(), kCapSharePort}});
  GuestDenialLog denials;
  std::optional<FilterInstant> last;
  InboundPeer guest{20, kGuestAddrs, &last};
  const auto t0 = FilterClock::now();
  // Sends a SYN to a port that the share bit does not open and returns how many lines came back.
  auto deny = [&](uint16_t port, FilterInstant t) {
    return inbound_filter_check(ipv6_packet(kGuest6, kMe6, tcp_l4(port)), guest, {}, false, caps, denials, t)
        .lines.size();
  };
  EXPECT_EQ(deny(22, t0), 1u);
  EXPECT_EQ(deny(22, t0 + 29s), 0u);  // same guest and port: silent
  EXPECT_EQ(deny(23, t0 + 29s), 1u);  // another port has its own throttle
  // Exactly 30 s after the printed line is late enough. The silent denial at 29 s did not restart
  // the window, or this one would come only 1 s into it.
  EXPECT_EQ(deny(22, t0 + 30s), 1u);

  // Source failures: once per 30 s per peer.
  std::optional<FilterInstant> own_last;
  // Has its own instant, so the guest denials above cannot silence the first spoof line.
  InboundPeer own{7, kOwnAddrs, &own_last};
  auto spoof = [&](FilterInstant t) {
    return inbound_filter_check(ipv4_packet("100.64.0.9", kMe4, tcp_l4(22)), own, {}, false, caps, denials, t);
  };
  EXPECT_EQ(spoof(t0).lines.size(), 1u);
  auto quiet = spoof(t0 + 10s);
  // The throttle hides the line only; the packet is still dropped.
  EXPECT_EQ(quiet.delivery, InboundDelivery::Drop);
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(spoof(t0 + 30s).lines.size(), 1u);
}

// Old entries are cleared only once the table has outgrown its limit, and only those whose
// throttle window has run out.
TEST(InboundFilter, DenialTableForgetsOldEntriesPastItsLimit) {
  GuestDenialLog denials;
  const auto t0 = FilterClock::now();
  // Distinct ports make 256 separate entries, each reported at once because it is new.
  for (uint16_t p = 1; p <= 256; ++p) ASSERT_TRUE(denials.deny(v4("100.80.0.1"), p, "r", t0));
  EXPECT_EQ(denials.size(), 256u);
  // The table is now past the limit, but the other entries are only 10 s old. Forgetting them
  // would let their lines repeat before 30 s are over.
  EXPECT_TRUE(denials.deny(v4("100.80.0.1"), 1000, "r", t0 + 10s));
  EXPECT_EQ(denials.size(), 257u);  // nothing old enough yet
  // The entries from t0 are now 30 s old and go. Port 1000, 20 s old, stays, and port 1001 is
  // added, which makes 2.
  EXPECT_TRUE(denials.deny(v4("100.80.0.1"), 1001, "r", t0 + 30s));
  EXPECT_EQ(denials.size(), 2u);  // the 256 from t0 are gone
}

TEST(InboundFilter, ExitProbeAnswerAndSampledLine) {
  // The answer from the target's port 53 to the probe's port with the query's DNS id.
  auto answer = [](const char* src, L4 l, uint16_t id) {
    // The packet ends after the transport header, so the two bytes appended are the start of the
    // UDP payload, where DNS keeps its id, high byte first: 0xBEEF becomes BE EF.
    auto p = ipv4_packet(src, kMe4, l);
    p.push_back(uint8_t(id >> 8));
    p.push_back(uint8_t(id));
    return p;
  };
  const Ipv4Addr target = v4("198.51.100.53");
  // Port 53 answers to 45001, the port the probe sends from. The refused packets below change one
  // thing at a time: id, source address, source port, destination port or protocol.
  const L4 reply{17, 53, 45001, 0, -1};
  EXPECT_TRUE(is_exit_probe_answer(answer("198.51.100.53", reply, 0xBEEF), target, 0xBEEF));
  EXPECT_FALSE(is_exit_probe_answer(answer("198.51.100.53", reply, 0xBEEE), target, 0xBEEF));  // another query
  EXPECT_FALSE(is_exit_probe_answer(answer("8.8.4.4", reply, 0xBEEF), target, 0xBEEF));
  EXPECT_FALSE(is_exit_probe_answer(answer("198.51.100.53", L4{17, 5353, 45001, 0, -1}, 0xBEEF), target, 0xBEEF));
  EXPECT_FALSE(is_exit_probe_answer(answer("198.51.100.53", L4{17, 53, 45002, 0, -1}, 0xBEEF), target, 0xBEEF));
  EXPECT_FALSE(is_exit_probe_answer(answer("198.51.100.53", L4{6, 53, 45001, 0x12, -1}, 0xBEEF), target, 0xBEEF));
  EXPECT_FALSE(is_exit_probe_answer(ipv4_packet("198.51.100.53", kMe4, reply), target, 0xBEEF));  // no DNS id
  EXPECT_FALSE(is_exit_probe_answer(ipv6_packet("2001:4860:4860::8888", kMe6, reply), target, 0xBEEF));

  auto addr = [](const char* text) { return *SocketAddr::parse(text); };
  // The counter is passed by reference and advanced by each call, whether or not a line comes
  // back.
  uint64_t count = 0;
  // The first five packets each give a line; the sixth is the first to stay silent.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(recv_sample_line(count, 7, 84, false, addr("198.18.0.2:51820")));
  EXPECT_FALSE(recv_sample_line(count, 7, 84, false, addr("198.18.0.2:51820")));
  // The next call counts 1999 and stays silent although the source address is new; the one after
  // it counts 2000 and prints.
  count = 1998;
  EXPECT_FALSE(recv_sample_line(count, 7, 84, false, addr("198.18.0.3:1")));
  EXPECT_EQ(*recv_sample_line(count, 7, 84, true, addr("198.18.0.2:51820")),
            "data_plane: recv #2000 from vid 7 (84 B, internet-bound→NAT) src 198.18.0.2:51820");
  // Starting again from 0 gives line #1. The false flag selects the TUN wording, and an IPv6
  // source is printed in brackets.
  count = 0;
  EXPECT_EQ(*recv_sample_line(count, 9, 60, false, addr("[fd00::1]:5")),
            "data_plane: recv #1 from vid 9 (60 B, overlay/local→TUN) src [fd00::1]:5");
}

}  // namespace
}  // namespace torvane::quenlet
