// Caller identification and the share access rules over in-memory tables.
#include <gtest/gtest.h>

#include "talk/src/webdav/share_access.h"
#include "talk/tests/support/fake_access_tables.h"

using namespace torvane;
using namespace torvane::talk;
using tvd_test::FakeAccessTables;

namespace {

IpAddr ip(const char* text) { return *parse_ip(text); }

std::string who(const CallerIdentity& c) {
  switch (c.kind) {
    case CallerIdentity::Kind::Owner: return "owner";
    case CallerIdentity::Kind::Guest: return "guest " + std::to_string(c.account);
    case CallerIdentity::Kind::Refused: return "refused";
  }
  return "?";
}

}  // namespace

TEST(IdentifyCaller, Table) {
  FakeAccessTables t;
  t.own_peers = {ip("100.64.7.9"), ip("fd2f:9c0a:71e4::1:3")};
  t.secondary = {*parse_ipv4("100.70.0.5"), *parse_ipv4("100.70.0.6")};
  t.accounts = {{ip("100.70.0.5"), 42}};
  t.cross = {{*parse_ipv6("fd2f:9c0a:71e4::1:2"), *parse_ipv4("100.70.0.5")},
             {*parse_ipv6("fd2f:9c0a:71e4::1:4"), *parse_ipv4("100.70.0.9")}};
  struct Case {
    const char* local;
    const char* peer;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "owner"},
      {"::1", "::1", "owner"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "owner"},
      {"100.64.0.1", "100.64.7.9", "owner"},  // a peer of the own account
      {"::ffff:100.64.0.1", "::ffff:100.64.7.9", "owner"},
      {"fd2f:9c0a:71e4::1:1", "fd2f:9c0a:71e4::1:3", "owner"},
      {"100.64.0.1", "100.64.0.1", "owner"},     // this device itself
      {"100.64.0.1", "100.64.7.10", "refused"},  // nobody names it the own account's
      {"fd2f:9c0a:71e4::1:1", "fd2f:9c0a:71e4::9:9", "refused"},
      {"100.70.0.5", "100.99.0.7", "guest 42"},  // dialled a guest address
      {"::ffff:100.70.0.5", "::ffff:100.99.0.7", "guest 42"},
      {"100.70.0.5", "100.64.7.9", "guest 42"},                    // the dialled address decides first
      {"100.70.0.6", "100.99.0.7", "refused"},                     // secondary, no account pushed
      {"fd2f:9c0a:71e4::1:1", "fd2f:9c0a:71e4::1:2", "guest 42"},  // IPv6 guest by its own address
      {"fd2f:9c0a:71e4::1:1", "fd2f:9c0a:71e4::1:4", "refused"},   // its secondary has no account
  };
  for (const auto& c : cases)
    EXPECT_EQ(who(identify_caller(t, ip(c.local), ip(c.peer))), c.expected) << c.local << " <- " << c.peer;
  // Before any set_folder_acl every recognised guest is refused.
  t.accounts.clear();
  EXPECT_EQ(who(identify_caller(t, ip("100.70.0.5"), ip("100.99.0.7"))), "refused");
  EXPECT_EQ(who(identify_caller(t, ip("fd2f:9c0a:71e4::1:1"), ip("fd2f:9c0a:71e4::1:2"))), "refused");
}

TEST(ShareAccess, DecisionTable) {
  FakeAccessTables t;
  t.acl = {{"seven", {7}}, {"all", {0}}, {"hidden", {4294967295u, 7}}};
  t.files = {{7, {"docs/a/b.txt", "docs/Case.TXT", "docs/back\\slash.txt"}}};
  // r <- p (lists 9); chain c0 <- c1 <- ... <- c8 where only c8 or c7 lists 5; a <-> b loop.
  t.rooms["p"] = {"", "", "", "", {9}};
  t.rooms["r"] = {"", "", "", "p", {}};
  for (int i = 0; i < 8; ++i) t.rooms["c" + std::to_string(i)] = {"", "", "", "c" + std::to_string(i + 1), {}};
  t.rooms["c8"] = {"", "", "", "", {5}};
  t.rooms["d7"] = {"", "", "", "", {6}};
  for (int i = 0; i < 7; ++i) t.rooms["d" + std::to_string(i)] = {"", "", "", "d" + std::to_string(i + 1), {}};
  t.rooms["a"] = {"", "", "", "b", {}};
  t.rooms["b"] = {"", "", "", "a", {}};
  const CallerIdentity owner{CallerIdentity::Kind::Owner, 0};
  auto guest = [](uint32_t a) { return CallerIdentity{CallerIdentity::Kind::Guest, a}; };
  struct Case {
    CallerIdentity who;
    const char* share;
    const char* method;
    const char* rel;
    bool allowed;
  } cases[] = {
      {owner, "seven", "PUT", "x", true},
      {guest(7), "seven", "PUT", "x", true},
      {guest(8), "seven", "GET", "x", false},
      {guest(8), "all", "DELETE", "x", true},
      {owner, "hidden", "GET", "", false},
      {guest(7), "hidden", "GET", "", true},
      {owner, "plain", "GET", "", true},
      {guest(7), "plain", "GET", "", false},
      // file grants: read-only methods on exactly the granted file
      {guest(7), "docs", "GET", "a/b.txt", true},
      {guest(7), "docs", "HEAD", "a//./b.txt", true},
      {guest(7), "docs", "OPTIONS", "a/b.txt", true},
      {guest(7), "docs", "PROPFIND", "a/b.txt", true},
      {guest(7), "docs", "PUT", "a/b.txt", false},
      {guest(7), "docs", "DELETE", "a/b.txt", false},
      {guest(7), "docs", "GET", "a/", false},
      {guest(7), "docs", "GET", "", false},
      {guest(8), "docs", "GET", "a/b.txt", false},
      // letter case counts and a backslash is part of the name
      {guest(7), "docs", "GET", "A/B.TXT", false},
      {guest(7), "docs", "GET", "Case.TXT", true},
      {guest(7), "docs", "GET", "case.txt", false},
      {guest(7), "docs", "GET", "back\\slash.txt", true},
      {guest(7), "docs", "GET", "back/slash.txt", false},
      // rooms: a member of an ancestor room may write, but PROPFIND needs a file grant
      {guest(9), "r", "PUT", "f", true},
      {guest(9), "r", "GET", "f", true},
      {guest(9), "r", "PROPFIND", "f", false},
      {guest(8), "r", "GET", "f", false},
      {guest(5), "c0", "GET", "f", false},  // c8 is the ninth record
      {guest(6), "d0", "GET", "f", true},   // d7 is the eighth
      {guest(5), "a", "GET", "f", false},   // a loop ends
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_share_access(t, c.who, c.share, c.method, c.rel), c.allowed)
        << who(c.who) << " " << c.method << " " << c.share << "/" << c.rel;
  EXPECT_EQ(file_grant_key("Docs", "Reports/./2024//Q1.PDF"), "Docs/Reports/2024/Q1.PDF");
  EXPECT_EQ(file_grant_key("docs", "a/../b"), "docs/a/../b");
  EXPECT_TRUE(is_read_only_method("PROPFIND"));
  EXPECT_FALSE(is_read_only_method("get"));
}
