// The small helpers: peer status rows, recent contacts, the remote-name filter, hex text,
// the address-set steps, and who may use the IPC port.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/hex.h"
#include "common/keyed_hash.h"
#include "quenlet/src/wireguard/peer_addr_sets.h"
#include "quenlet/src/wireguard/peer_status.h"
#include "service/src/backup/name_filter.h"
#include "service/src/ipc/client_check.h"
#include "talk/src/recent_contact.h"

using namespace std::chrono_literals;
using torvane::Ipv4Addr;
using torvane::Ipv6Addr;
namespace q = torvane::quenlet;

namespace {

// A handshake under 20 s old gives "connected" whether or not a path exists. From 20 s on, a row
// with a direct or relay path is "stale" and one with neither is "dropped". Without any handshake
// the state is "dropped" even when both paths are present. The direct path wins over the relay
// when both are set.
TEST(PeerStatusRow, StateAndPathFromHandshakeAndEndpoints) {
  // A fixed instant rather than the real clock keeps the 19 s and 20 s boundary rows exact.
  const auto now = q::StatusClock::time_point{} + 1000s;
  struct C {
    std::optional<std::chrono::seconds> handshake_ago;
    bool direct, relayed;
    std::string state, path;
  };
  const C cases[] = {
      {19s, true, false, "connected", "direct"}, {20s, true, false, "stale", "direct"},
      {20s, false, true, "stale", "relay"},      {20s, false, false, "dropped", "none"},
      {19s, false, false, "connected", "none"},  {std::nullopt, true, true, "dropped", "direct"},
      {-5s, false, true, "connected", "relay"},  // a handshake time after now counts 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + "/" + c.path + " after " +
                 (c.handshake_ago ? std::to_string(c.handshake_ago->count()) + "s" : std::string("no handshake")));
    q::PeerStatusInput in;
    in.virtual_id = 42;
    // The -5 s row puts the handshake 5 s after now; the row without a value leaves the field
    // unset.
    if (c.handshake_ago) in.last_handshake = now - *c.handshake_ago;
    in.has_direct_endpoint = c.direct;
    in.relayed = c.relayed;
    in.direct_at = now - 3500ms;
    in.traffic.rx_relay = 8;
    auto row = q::peer_status_row(in, now);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.path, c.path);
    if (c.handshake_ago)
      EXPECT_EQ(row.silent_secs, c.handshake_ago->count() < 0 ? 0 : c.handshake_ago->count());
    else
      EXPECT_EQ(row.silent_secs, std::nullopt);
    // 3500 ms of silence is reported as 3, since part seconds are cut off rather than rounded.
    EXPECT_EQ(row.direct_silent_secs, 3u);
    // No relay time is ever set here, so the field stays empty even in the rows that are relayed.
    EXPECT_EQ(row.relay_silent_secs, std::nullopt);
    EXPECT_EQ(row.virtual_id, 42u);
    EXPECT_EQ(row.traffic.rx_relay, 8u);
  }
}

// The window includes its edge: at 1000, a contact at 940 is 60 s old and listed, while 939 is 61
// s old and skipped without ending the walk. The time 1005 lies ahead of now and counts as 0 s.
TEST(RecentContact, SixtySecondsAndFutureTimes) {
  std::map<torvane::IpAddr, uint64_t> seen = {{*torvane::parse_ip("100.64.0.1"), 940},
                                              {*torvane::parse_ip("100.64.0.2"), 939},
                                              {*torvane::parse_ip("fd2f:9c0a:71e4:0:0:0:0:7"), 1005}};
  auto it = seen.cbegin();
  std::vector<torvane::talk::TalkConnectedPeer> got;
  while (auto p = torvane::talk::next_recent_contact(seen, it, 1000)) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<torvane::talk::TalkConnectedPeer>{{"100.64.0.1", 60}, {"fd2f:9c0a:71e4::7", 0}}));
}

// Each call appends to the output and filters only its own input, so the slash already in "x/"
// survives while the one in "b/c" becomes an underscore. The six characters of the second call
// give six underscores, and multibyte UTF-8 passes through unchanged.
TEST(NameFilter, ReplacesReservedAndControlCharacters) {
  std::string out = "x/";
  torvane::service::escape_quoted_chars("a:b/c*?.txt", out);
  torvane::service::escape_quoted_chars("\t\"<>|\\", out);
  torvane::service::escape_quoted_chars("보고서.txt", out);
  EXPECT_EQ(out, "x/a_b_c__.txt______보고서.txt");
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
  std::string out = "fp=";
  const uint8_t b[] = {0, 15, 255};
  torvane::hex_encode_into(b, out);
  EXPECT_EQ(out, "fp=000fff");
}

// Holds just the fields that the address-set templates read from a record.
struct Rec {
  std::optional<Ipv4Addr> my_source_ipv4;
  Ipv4Addr ipv4;
  Ipv6Addr ipv6;
};

TEST(PeerAddrSets, FourStepsOverLeadingPeerAndTrailingLists) {
  auto v4 = [](uint32_t x) { return Ipv4Addr::from_u32(0x64400000 | x); };
  Ipv6Addr six{};
  six.bytes[15] = 1;
  std::vector<Rec> leading = {{v4(100), v4(1), six}};
  std::vector<Rec> peer = {{std::nullopt, v4(2), six}, {std::nullopt, v4(3), Ipv6Addr{}}};
  std::vector<Rec> trailing = {{v4(101), v4(1), six}};
  std::set<Ipv4Addr> src, all, kept, excluded = {v4(3)};
  std::set<Ipv6Addr> v6s;
  // The sets accumulate over the three lists, so an address repeated in leading and trailing ends
  // up in a set once.
  for (const auto* part : {&leading, &peer, &trailing}) {
    q::extend_peer_addr_set(*part, src);
    q::extend_peer_ipv4_set(*part, all);
    q::retain_known_ipv4(*part, excluded, kept);
    q::extend_peer_ipv6_set(*part, v6s);
  }
  EXPECT_EQ(src, (std::set<Ipv4Addr>{v4(100), v4(101)}));
  EXPECT_EQ(all, (std::set<Ipv4Addr>{v4(1), v4(2), v4(3)}));
  // Address 3 is excluded. Address 1 is absent too, though not excluded; it occurs only in records
  // that carry a source address.
  EXPECT_EQ(kept, (std::set<Ipv4Addr>{v4(2)}));
  // The address shared by four of the records counts once, and the default-constructed one counts
  // as the second.
  EXPECT_EQ(v6s.size(), 2u);
  std::set<Ipv4Addr> none_excluded;
  q::retain_known_ipv4(peer, std::set<Ipv4Addr>{}, none_excluded);
  EXPECT_EQ(none_excluded, (std::set<Ipv4Addr>{v4(2), v4(3)}));
}

TEST(IpcClients, RootAndGroupMembers) {
  // Root is let in even when the group does not exist; the same missing group refuses uid 65534
  // below.
  EXPECT_TRUE(torvane::service::uid_may_use_ipc(0, "no-such-group-tvi"));
  EXPECT_TRUE(torvane::service::uid_may_use_ipc(65534, "nogroup"));  // nobody's primary group
  EXPECT_FALSE(torvane::service::uid_may_use_ipc(1, "nogroup"));
  EXPECT_FALSE(torvane::service::uid_may_use_ipc(65534, "no-such-group-tvi"));
  EXPECT_FALSE(torvane::service::uid_may_use_ipc(3999999, "nogroup"));  // no account
}

// A process's own credentials: effective ids and supplementary groups, as the kernel checks.
TEST(IpcClients, CredentialsFromProcStatus) {
  using torvane::service::creds_allow;
  using torvane::service::parse_proc_status;
  const std::string head = "Name:\tapp\nUmask:\t0022\nState:\tS (sleeping)\n";
  struct Row {
    std::string status;
    bool parsed, allowed;  // for group 1234
  };
  // The Uid and Gid lines list real, effective, saved and filesystem ids in that order, so the
  // second number decides. Real uid 0 with effective 1000 is therefore refused. A missing Uid
  // line, or one with a single number, makes the whole text unparsable.
  const Row rows[] = {
      {head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nGroups:\t27 1234 \n", true, true},
      {head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1234\t1234\t1234\nGroups:\t\n", true, true},       // sg
      {head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1234\t1000\t1000\t1000\nGroups:\t1000\n", true, false},  // real only
      {head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nGroups:\n", true, false},        // dropped
      {head + "Uid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\nGroups:\t\n", true, true},  // effective root
      {head + "Uid:\t0\t1000\t1000\t1000\nGid:\t0\t0\t0\t0\nGroups:\t0\n", true, false},
      {head + "Gid:\t1234\t1234\t1234\t1234\n", false, false},
      {head + "Uid:\t1000\nGid:\t1234\t1234\t1234\t1234\n", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    auto c = parse_proc_status(r.status);
    // This has to stop the test on a mismatch before the result is used; for unparsable rows the
    // allowed column is not checked.
    ASSERT_EQ(c.has_value(), r.parsed) << r.status;
    if (c) {
      EXPECT_EQ(creds_allow(*c, 1234), r.allowed) << r.status;
    }
  }
}

}  // namespace
