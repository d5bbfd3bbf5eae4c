// The rtnetlink layer against the kernel, inside a private namespace with a veth pair;
// every change is read back with `ip -j`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "quenlet/src/tun/platform/ip_helper.h"
#include "support/netns_scope.h"

using namespace torvane;
using namespace torvane::quenlet::platform;
using torvane::quenlet::testing::NetnsScope;
using json = nlohmann::json;

namespace {

// Unwraps without a check: the text must be a valid address.
Ipv4Addr v4(const char* s) { return *parse_ipv4(s); }
Ipv6Addr v6(const char* s) { return *parse_ipv6(s); }

// Gives each test a namespace of its own with the veth d0, so addresses and routes left by one
// test cannot reach the next. Changes are made through the helpers and read back mostly with ip,
// so a mistake shared by the helpers' write and read sides would still show.
class IpHelperTest : public ::testing::Test {
 protected:
  // The namespace has to exist before anything else, since the commands and the name lookup must
  // both see the d0 inside it.
  void SetUp() override {
    ns_ = std::make_unique<NetnsScope>("ih");
    ASSERT_EQ(ns_->run("ip link add d0 type veth peer name d0p"), 0);
    // A veth end has carrier only while its peer is up as well, so both ends are raised.
    ASSERT_EQ(ns_->run("ip link set d0p up"), 0);
    ASSERT_EQ(ns_->run("ip link set d0 up"), 0);
    auto l = luid_of_name("d0");
    ASSERT_TRUE(l);
    luid_ = *l;
  }
  // "addr/len" of the interface's addresses, by family, as ip reports them.
  std::vector<std::string> ip_addrs(const char* family) {
    // The family is "4" or "6" and becomes the -4 or -6 option. Link-local addresses are listed
    // too.
    auto j = json::parse(ns_->output(std::string("ip -j -") + family + " addr show dev d0"));
    std::vector<std::string> out;
    for (auto& link : j)
      for (auto& a : link["addr_info"])
        out.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
    return out;
  }
  // Returns a null value when the address is not there. A comparison with one of its fields then
  // fails, but contains() just says false, so a test for a missing field needs a separate check
  // that the address exists.
  json ip_addr_info(const std::string& local) {
    auto j = json::parse(ns_->output("ip -j addr show dev d0"));
    for (auto& link : j)
      for (auto& a : link["addr_info"])
        if (a["local"] == local) return a;
    return json();
  }
  // Only the main table is read, which leaves out the entries the kernel itself adds to the local
  // table. A route to a single host is printed without its /32 or /128.
  json ip_routes(const char* family) {
    return json::parse(ns_->output(std::string("ip -j -") + family + " route show dev d0 table main"));
  }

  std::unique_ptr<NetnsScope> ns_;
  NetLuid luid_ = 0;
};

// set_primary_ipv4 brings the interface to exactly the primary plus the keep set, whatever was
// there before.
TEST_F(IpHelperTest, PrimaryIpv4ReplacesStraysAndKeepsTheKeepSet) {
  // The stray: an address that was put there by other means and is in no keep set.
  ASSERT_EQ(ns_->run("ip addr add 10.9.0.1/24 dev d0"), 0);
  ASSERT_TRUE(add_secondary_ipv4(luid_, v4("100.64.0.7")).ok());
  ASSERT_TRUE(add_secondary_ipv4(luid_, v4("100.64.0.7")).ok());  // present already: success
  ASSERT_TRUE(add_secondary_ipv4(luid_, v4("100.64.0.8")).ok());
  // Secondaries get host scope and the primary, below, gets global scope, so the kernel does not
  // pick a secondary by itself as the source for traffic that leaves the host.
  EXPECT_EQ(ip_addr_info("100.64.0.7")["scope"], "host");

  // Keep set holding one secondary: the other one and the stray go.
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {v4("100.64.0.7")}).ok());
  auto a = ip_addrs("4");
  // Sorted because the order in which the kernel lists addresses is not part of what is tested.
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::string>{"100.64.0.1/32", "100.64.0.7/32"}));
  EXPECT_EQ(ip_addr_info("100.64.0.1")["scope"], "global");

  // Same primary again with an empty keep set: only it stays.
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {}).ok());
  EXPECT_EQ(ip_addrs("4"), (std::vector<std::string>{"100.64.0.1/32"}));

  auto listed = list_unicast_addresses(luid_);
  ASSERT_TRUE(listed) << listed.error();
  bool found = false;
  // Stays false both when the address is missing and when it is listed with another prefix length.
  for (auto& u : listed.value())
    if (u.address == IpAddr{v4("100.64.0.1")}) found = u.prefix_len == 32;
  EXPECT_TRUE(found);

  // The call goes by address alone, so it removes the primary as well.
  remove_secondary_ipv4(luid_, v4("100.64.0.1"));
  remove_secondary_ipv4(luid_, v4("100.64.0.1"));  // gone already: nothing happens
  EXPECT_TRUE(ip_addrs("4").empty());
}

// For IPv6 the cleanup spares link-local addresses and removes the other ones that were not asked
// for.
TEST_F(IpHelperTest, Ipv6AddressKeepsLinkLocalAndSkipsDad) {
  ASSERT_EQ(ns_->run("ip -6 addr add fe80::99/64 dev d0"), 0);
  ASSERT_EQ(ns_->run("ip -6 addr add fd00::5/64 dev d0 nodad"), 0);
  ASSERT_TRUE(set_ipv6_address(luid_, v6("fd2f:9c0a:71e4::ab:cdef"), 128).ok());
  auto a = ip_addrs("6");
  // Looks for single entries instead of comparing the whole list, since the kernel may have given
  // d0 a link-local address of its own when it came up.
  EXPECT_NE(std::find(a.begin(), a.end(), "fd2f:9c0a:71e4::ab:cdef/128"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "fe80::99/64"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "fd00::5/64"), a.end());
  // Usable at once: no tentative state.
  auto info = ip_addr_info("fd2f:9c0a:71e4::ab:cdef");
  // A missing address would pass this check too; the search for the /128 above is what rules that
  // out.
  EXPECT_FALSE(info.contains("tentative"));
  // Again: the address stays, success.
  EXPECT_TRUE(set_ipv6_address(luid_, v6("fd2f:9c0a:71e4::ab:cdef"), 128).ok());
}

// The calls for a single address tell "already there" and "not there" apart from real failures,
// which is what lets the higher calls treat both as success.
TEST_F(IpHelperTest, SingleRowOutcomes) {
  IpAddr a{v4("100.64.0.5")};
  EXPECT_EQ(create_unicast_address(luid_, a, 32, false).outcome, AddrOutcome::Done);
  EXPECT_EQ(create_unicast_address(luid_, a, 32, false).outcome, AddrOutcome::Exists);
  EXPECT_EQ(delete_unicast_address(luid_, a, 32).outcome, AddrOutcome::Done);
  EXPECT_EQ(delete_unicast_address(luid_, a, 32).outcome, AddrOutcome::NotFound);
  // No interface has this number, so the kernel answers with error 19 (ENODEV). That has to come
  // out as Failed and not as NotFound, although the address is missing in both cases.
  auto bad = delete_unicast_address(999999, a, 32);
  EXPECT_EQ(bad.outcome, AddrOutcome::Failed);
  EXPECT_EQ(delete_address_failure(a, 32, bad.os_error),
            "DeleteUnicastIpAddressEntry(100.64.0.5/32) failed: os error 19");
}

// The whole text is compared, so the operation, the address with its prefix length and the system
// error are all fixed by this test.
TEST_F(IpHelperTest, CreateFailureNamesTheOperation) {
  // A missing interface.
  auto err = add_secondary_ipv4(999999, v4("100.64.0.9"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "CreateUnicastIpAddressEntry(100.64.0.9/32) failed: os error 19");
  auto err2 = set_ipv6_address(999999, v6("fd00::1"), 128);
  ASSERT_FALSE(err2.ok());
  // The listing of a missing interface is empty, so the create is what fails.
  EXPECT_EQ(err2.error(), "CreateUnicastIpAddressEntry(fd00::1/128) failed: os error 19");
}

TEST_F(IpHelperTest, ConfigureInterfaceSetsMtuAndTurnsDadOff) {
  // 1280 is the smallest MTU at which Linux keeps IPv6 on an interface, so the IPv6 settings can
  // still be written.
  auto first = configure_interface(luid_, 1280);
  ASSERT_TRUE(first.ok()) << first.error();
  auto j = json::parse(ns_->output("ip -j link show dev d0"));
  EXPECT_EQ(j[0]["mtu"], 1280);
  // The expected text includes the line break that the kernel puts after the value.
  EXPECT_EQ(ns_->output("cat /proc/sys/net/ipv6/conf/d0/dad_transmits"), "0\n");
  EXPECT_EQ(ns_->output("cat /proc/sys/net/ipv6/conf/d0/accept_dad"), "0\n");

  // Without IPv6 the IPv4 part is written and the IPv6 part fails.
  ASSERT_EQ(ns_->run("sysctl -qw net.ipv6.conf.d0.disable_ipv6=1"), 0);
  // A different MTU from the first call, so that the check below can tell that the IPv4 part was
  // written although the call as a whole failed.
  auto err = configure_interface(luid_, 1400);
  ASSERT_FALSE(err.ok());
  // Compares only the start of the text and leaves the error number open.
  EXPECT_EQ(err.error().rfind("GetIpInterfaceEntry(ipv6) failed: os error ", 0), 0u) << err.error();
  j = json::parse(ns_->output("ip -j link show dev d0"));
  EXPECT_EQ(j[0]["mtu"], 1400);

  auto err4 = configure_interface(999999, 1280);
  // On a missing interface the IPv4 part fails first, so the error names ipv4.
  ASSERT_FALSE(err4.ok());
  EXPECT_EQ(err4.error().rfind("GetIpInterfaceEntry(ipv4) failed: os error ", 0), 0u) << err4.error();
}

TEST_F(IpHelperTest, RoutesViaOwnAddressAndViaGateway) {
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {}).ok());
  ASSERT_EQ(ns_->run("ip addr add 10.9.0.1/24 dev d0"), 0);

  // Next hop = own address: an on-link route sourced from it.
  auto r = replace_route(luid_, v4("100.64.0.2"), 32, v4("100.64.0.1"), 1);
  ASSERT_TRUE(r) << r.error();
  // True means that the table was changed, and false, as for the repeat below, that the same route
  // was there already.
  EXPECT_TRUE(r.value());
  auto again = replace_route(luid_, v4("100.64.0.2"), 32, v4("100.64.0.1"), 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again.value());
  auto routes = ip_routes("4");
  json found;
  for (auto& x : routes)
    if (x["dst"] == "100.64.0.2") found = x;
  ASSERT_FALSE(found.is_null()) << routes.dump();
  EXPECT_EQ(found["prefsrc"], "100.64.0.1");
  EXPECT_EQ(found["metric"], 1);
  // An own address cannot serve as a gateway, so it turns into the preferred source of a route
  // without one.
  EXPECT_FALSE(found.contains("gateway"));

  // The reading side turns this back: a route without a gateway is reported with its source as
  // next hop, so the caller finds the value it had passed in.
  auto rows = find_routes(luid_, v4("100.64.0.2"), 32);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0].next_hop, IpAddr{v4("100.64.0.1")});
  EXPECT_EQ(rows.value()[0].metric, 1u);

  // Another next hop replaces the route.
  auto gw = replace_route(luid_, v4("100.64.0.2"), 32, v4("10.9.0.254"), 1);
  ASSERT_TRUE(gw) << gw.error();
  EXPECT_TRUE(gw.value());
  routes = ip_routes("4");
  // Counts the routes to this host: exactly one shows that the old route was replaced and not
  // joined by a second.
  int n = 0;
  for (auto& x : routes)
    if (x["dst"] == "100.64.0.2") {
      ++n;
      EXPECT_EQ(x["gateway"], "10.9.0.254");
    }
  EXPECT_EQ(n, 1);

  auto del = delete_routes(luid_, v4("100.64.0.2"), 32);
  ASSERT_TRUE(del) << del.error();
  EXPECT_EQ(del.value(), 1u);
  auto none = delete_routes(luid_, v4("100.64.0.2"), 32);
  ASSERT_TRUE(none);
  // Nothing to delete is a success with a count of 0, not an error.
  EXPECT_EQ(none.value(), 0u);
  // A prefix length must match exactly: 0.0.0.0/1 is not the default route.
  ASSERT_EQ(ns_->run("ip route add default dev d0"), 0);
  auto split = replace_route(luid_, v4("0.0.0.0"), 1, v4("100.64.0.1"), 1);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(delete_routes(luid_, v4("0.0.0.0"), 1).value(), 1u);
  EXPECT_EQ(find_routes(luid_, v4("0.0.0.0"), 0).value().size(), 1u);
}

// Many peer routes made on one socket and removed with one read of the table: an existing route
// with another next hop is replaced, the same route counts as made, a missing one is no
// failure, and routes to other destinations or of another prefix length stay.
TEST_F(IpHelperTest, ManyRoutesMadeAndRemovedTogether) {
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {}).ok());
  ASSERT_EQ(ns_->run("ip addr add 10.9.0.1/24 dev d0"), 0);
  ASSERT_TRUE(replace_route(luid_, v4("100.64.1.3"), 32, v4("10.9.0.254"), 1));  // another next hop
  ASSERT_TRUE(replace_route(luid_, v4("100.64.1.4"), 32, v4("100.64.0.1"), 1));  // the same route
  ASSERT_TRUE(replace_route(luid_, v4("100.64.9.9"), 32, v4("100.64.0.1"), 1));  // not named below
  ASSERT_EQ(ns_->run("ip route add 100.64.1.4/31 dev d0"), 0);                   // another prefix
  std::vector<IpAddr> dests;                                                     // 100.64.1.1 .. 100.64.1.250
  for (int i = 1; i <= 250; ++i) dests.emplace_back(v4(("100.64.1." + std::to_string(i)).c_str()));
  // Returns the destinations that failed, each with its error; an empty list means that every
  // route is in place.
  auto failed = replace_routes(luid_, dests, 32, v4("100.64.0.1"), 1);
  EXPECT_TRUE(failed.empty()) << (failed.empty() ? "" : failed.front().second);
  size_t ours = 0;
  for (auto& x : ip_routes("4")) {
    const std::string dst = x["dst"];
    if (dst.rfind("100.64.1.", 0) != 0 || dst.find('/') != std::string::npos) continue;
    ++ours;
    EXPECT_EQ(x["prefsrc"], "100.64.0.1") << x.dump();
    EXPECT_FALSE(x.contains("gateway")) << x.dump();
  }
  // 250 and not 252: the two routes made beforehand to .3 and .4 were replaced or kept, not
  // doubled.
  EXPECT_EQ(ours, 250u);
  std::set<IpAddr> gone(dests.begin(), dests.end());
  gone.insert(IpAddr{v4("100.64.2.1")});  // none there
  auto del = delete_routes_to(luid_, gone, 32);
  ASSERT_TRUE(del) << del.error();
  EXPECT_EQ(del.value(), 250u);
  EXPECT_TRUE(find_routes(luid_, v4("100.64.1.7"), 32).value().empty());
  EXPECT_EQ(find_routes(luid_, v4("100.64.9.9"), 32).value().size(), 1u);
  EXPECT_EQ(find_routes(luid_, v4("100.64.1.4"), 31).value().size(), 1u);
  EXPECT_EQ(delete_routes_to(luid_, gone, 32).value(), 0u);
}

TEST_F(IpHelperTest, Ipv6Routes) {
  // The address has to be on the interface first, since the kernel refuses a route whose preferred
  // source is not its own.
  ASSERT_TRUE(set_ipv6_address(luid_, v6("fd2f:9c0a:71e4::1"), 128).ok());
  auto r = replace_route(luid_, v6("fd2f:9c0a:71e4::2"), 128, v6("fd2f:9c0a:71e4::1"), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value());
  auto again = replace_route(luid_, v6("fd2f:9c0a:71e4::2"), 128, v6("fd2f:9c0a:71e4::1"), 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again.value());
  bool seen = false;
  for (auto& x : ip_routes("6"))
    if (x["dst"] == "fd2f:9c0a:71e4::2") seen = x["prefsrc"] == "fd2f:9c0a:71e4::1";
  EXPECT_TRUE(seen);
  EXPECT_EQ(delete_routes(luid_, v6("fd2f:9c0a:71e4::2"), 128).value(), 1u);
}

// Without hooks the real clock and a real bind are used. An address that is already usable gives
// false, meaning no repair was made, and logs nothing.
TEST_F(IpHelperTest, EnsureLiveWithTheRealBind) {
  std::vector<std::string> logged;
  LogSink log = [&](std::string_view s) { logged.emplace_back(s); };
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {}).ok());
  auto r = ensure_ipv4_live(luid_, v4("100.64.0.1"), log);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(logged.empty());
}

// Fake time: each sleep advances the clock; the bind succeeds from a given instant.
struct FakeTime {
  // Starts at the clock's epoch, so the distance from a default time_point is the total time
  // slept.
  std::chrono::steady_clock::time_point t{};
  int binds_ok_after_ms = -1;  // -1: never
  int deleted_readded_at = -1;
  LiveProbeHooks hooks() {
    // The delay until binds succeed is counted from here, not from the epoch.
    auto t0 = t;
    // Sleeping only moves the clock, so a timeline of 14 s runs without waiting.
    return LiveProbeHooks{[this] { return t; }, [this](std::chrono::milliseconds d) { t += d; },
                          [this, t0](const Ipv4Addr&) {
                            return binds_ok_after_ms >= 0 && t - t0 >= std::chrono::milliseconds(binds_ok_after_ms);
                          }};
  }
};

// Goes through the ways a probe can end: at once, after a short wait, after a noticeable wait that
// is logged, after the address was deleted and added again, and not at all.
TEST_F(IpHelperTest, EnsureLiveTimeline) {
  ASSERT_TRUE(set_primary_ipv4(luid_, v4("100.64.0.1"), {}).ok());
  struct Case {
    int ok_after_ms;
    bool ok;
    bool readded;
    // The log line expected on success, empty for none, or the error text on failure. Binds that
    // work from 120 ms are reported as 150 ms, the time of the first try after that. 7000 ms lies
    // beyond the first 6 s of tries, so that case succeeds only after the repair.
    std::string log_or_error;
  } cases[] = {
      {0, true, false, ""},
      {50, true, false, ""},
      {120, true, false, "ensure_ipv4_live: 100.64.0.1 became bindable after 150ms"},
      {7000, true, true, ""},
      {-1, false, false, "100.64.0.1 still not bindable after delete+re-add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ok_after_ms);
    // A new clock for each case; time slept in an earlier case would upset the bounds checked at
    // the end.
    FakeTime ft;
    ft.binds_ok_after_ms = c.ok_after_ms;
    std::vector<std::string> logged;
    auto r = ensure_ipv4_live(
        luid_, v4("100.64.0.1"), [&](std::string_view s) { logged.emplace_back(s); }, ft.hooks());
    // Asserted, because the branches below read the value or the error, and only one of them is
    // there.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.readded);
      if (c.log_or_error.empty())
        EXPECT_TRUE(logged.empty());
      else
        EXPECT_EQ(logged, std::vector<std::string>{c.log_or_error});
    } else {
      EXPECT_EQ(r.error(), c.log_or_error);
      // 6 s of tries, then 8 s more after the repair.
      EXPECT_GE(ft.t - std::chrono::steady_clock::time_point{}, std::chrono::seconds(14));
      // Allows 200 ms above the 14 s of waiting, so an extra round of tries or a longer pause
      // around the repair would fail here.
      EXPECT_LT(ft.t - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(14200));
    }
    // The address is on the interface after every outcome.
    EXPECT_EQ(ip_addrs("4"), std::vector<std::string>{"100.64.0.1/32"});
  }
}

}  // namespace
