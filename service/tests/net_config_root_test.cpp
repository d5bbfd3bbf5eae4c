// Network settings of the adapter on real rtnetlink: namespace "host" (adapter "Torvane" and
// a veth with a real default route) joined to namespace "router".
#include "service/src/net_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/src/log.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;
using torvane::service::NetConfigOps;
namespace ip = torvane::quenlet::platform;

namespace {

const Ipv4Addr kGw = *parse_ipv4("198.19.61.1");
const Ipv4Addr kOwn4 = *parse_ipv4("100.64.0.1");
const Ipv6Addr kOwn6 = *parse_ipv6("fd2f:9c0a:71e4::1");
const Ipv4Addr kEndpoint = *parse_ipv4("203.0.113.7");


// Builds a new pair of namespaces for each test, so routes left by one test can't reach the next.
// Changes go through `NetConfig`, while the checks read the routing tables back on their own
// through `routes()`.
class NetConfigNs : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text();
    host_ = std::make_unique<Netns>("tvnhost");
    router_ = std::make_unique<Netns>("tvnrouter");
    join_host_router(*host_, *router_, "198.19.61");
    const std::string h = host_->name();
    // Needs the joined link first: the kernel takes a gateway only if it is directly reachable,
    // here through tvn0's subnet.
    must(run_program({"ip", "-n", h, "route", "add", "default", "via", "198.19.61.1", "dev", "tvn0"}), "default");
    tun_ = std::make_unique<TestTun>(*host_, "Torvane");
    must(run_program({"ip", "-n", h, "addr", "add", "100.64.0.1/32", "dev", "Torvane"}), "addr");
    // `nodad` skips duplicate address detection, so the address is usable at once instead of
    // staying tentative for a while.
    must(run_program({"ip", "-n", h, "addr", "add", "fd2f:9c0a:71e4::1/128", "dev", "Torvane", "nodad"}), "addr6");
    // The adapter must be up before a test starts, as the kernel refuses routes through a link
    // that is down.
    must(run_program({"ip", "-n", h, "link", "set", "Torvane", "up"}), "up");
    // Interfaces belong to a namespace, so the name can only be looked up from inside the host
    // one.
    run_in_netns(*host_, [&] { luid_ = *ip::luid_of_name("Torvane"); });
  }
  void TearDown() override {
    // The adapter lives in the host namespace and so goes before it.
    tun_.reset();
    router_.reset();
    host_.reset();
  }

  // Runs one call of a NetConfig made with `ops` inside the host namespace.
  void with_config(const std::function<void(quenlet::NetConfig&)>& fn,
                   NetConfigOps ops = service::default_net_config_ops()) {
    run_in_netns(*host_, [&] {
      // Each call gets a new object, and the routes must outlive it: tests read them after it is
      // gone and switch them off through another one.
      auto nc = service::make_net_config(luid_, ops);
      fn(*nc);
    });
  }

  nlohmann::json routes(bool v6 = false) { return ns_routes(*host_, v6); }

  // The ASSERT leaves only this helper; the calling test goes on.
  void expect_default_route_intact() {
    auto d = find_route(routes(), "default");
    ASSERT_FALSE(d.is_null()) << routes().dump();
    EXPECT_EQ(d.value("gateway", ""), "198.19.61.1");
    EXPECT_EQ(d.value("dev", ""), "tvn0");
  }

  // Looks for everything that switching consume on adds: the two IPv4 halves, the pin to the exit
  // endpoint and the two IPv6 halves.
  void expect_no_consume_routes() {
    auto r4 = routes();
    EXPECT_TRUE(find_route(r4, "0.0.0.0/1").is_null()) << r4.dump();
    EXPECT_TRUE(find_route(r4, "128.0.0.0/1").is_null()) << r4.dump();
    EXPECT_TRUE(find_route(r4, "203.0.113.7").is_null()) << r4.dump();
    auto r6 = routes(true);
    EXPECT_TRUE(find_route(r6, "::/1").is_null()) << r6.dump();
    EXPECT_TRUE(find_route(r6, "8000::/1").is_null()) << r6.dump();
  }

  std::unique_ptr<Netns> host_, router_;
  std::unique_ptr<TestTun> tun_;
  ip::NetLuid luid_ = 0;
};

TEST_F(NetConfigNs, DefaultGatewayFollowsTheDefaultRoute) {
  with_config([&](quenlet::NetConfig& nc) {
    auto gw = nc.default_gateway_v4();
    ASSERT_TRUE(gw.has_value());
    EXPECT_EQ(to_string(*gw), "198.19.61.1");
    EXPECT_TRUE(nc.port_mapping_enabled());
    // TORVANE_PORT_MAPPING switches the gateway's port mapping off.
    for (const auto& [value, on] : {std::pair{"off", false}, {" FALSE ", false}, {"0", false}, {"1", true}}) {
      ::setenv("TORVANE_PORT_MAPPING", value, 1);
      // The variable is set after `nc` was made, so it has to be read at each call. Blanks around
      // the value and its case don't matter.
      EXPECT_EQ(nc.port_mapping_enabled(), on) << value;
    }
    ::unsetenv("TORVANE_PORT_MAPPING");
    // Not set means on.
    EXPECT_TRUE(nc.port_mapping_enabled());
  });
  // A default route without a gateway, and none at all, give no gateway.
  must(run_program({"ip", "-n", host_->name(), "route", "replace", "default", "dev", "tvn0"}), "onlink");
  with_config([&](quenlet::NetConfig& nc) { EXPECT_FALSE(nc.default_gateway_v4().has_value()); });
  must(run_program({"ip", "-n", host_->name(), "route", "del", "default"}), "del default");
  with_config([&](quenlet::NetConfig& nc) { EXPECT_FALSE(nc.default_gateway_v4().has_value()); });
}

TEST_F(NetConfigNs, ConsumeOnAndOffKeepsTheDefaultRoute) {
  with_config([&](quenlet::NetConfig& nc) {
    EXPECT_EQ(nc.enable_vpn_consume(kOwn4, kEndpoint, kGw).error(), "");
    EXPECT_EQ(nc.enable_vpn_consume_v6(kOwn6).error(), "");
  });
  auto r4 = routes();
  auto pin = find_route(r4, "203.0.113.7");
  ASSERT_FALSE(pin.is_null()) << r4.dump();
  EXPECT_EQ(pin.value("gateway", ""), "198.19.61.1");
  EXPECT_EQ(pin.value("dev", ""), "tvn0");
  // Two /1 routes cover all of IPv4 and beat the /0 default by prefix length, so traffic moves to
  // the adapter while the default route stays in place.
  for (const char* split : {"0.0.0.0/1", "128.0.0.0/1"}) {
    auto s = find_route(r4, split);
    ASSERT_FALSE(s.is_null()) << split << " " << r4.dump();
    EXPECT_EQ(s.value("dev", ""), "Torvane");
    // A missing metric reads as 0 and fails here too.
    EXPECT_EQ(s.value("metric", 0), 1);
  }
  auto r6 = routes(true);
  for (const char* split : {"::/1", "8000::/1"}) {
    auto s = find_route(r6, split);
    ASSERT_FALSE(s.is_null()) << split << " " << r6.dump();
    EXPECT_EQ(s.value("dev", ""), "Torvane");
  }
  expect_default_route_intact();
  // Switching on again (same exit) changes nothing and does not fail.
  with_config([&](quenlet::NetConfig& nc) { EXPECT_EQ(nc.enable_vpn_consume(kOwn4, kEndpoint, kGw).error(), ""); });

  with_config([&](quenlet::NetConfig& nc) {
    // This is a new `NetConfig`, so the endpoint is passed again to tell which pin to remove.
    nc.disable_vpn_consume(kEndpoint);
    nc.disable_vpn_consume_v6();
    // Harmless when nothing is set.
    nc.disable_vpn_consume(kEndpoint);
    nc.disable_vpn_consume_v6();
  });
  expect_no_consume_routes();
  expect_default_route_intact();

  // The log texts are compared word for word; a change of wording in the service needs one here.
  std::string log = log_text();
  EXPECT_NE(log.find("net_config: vpn consume routes + DNS added (exit endpoint 203.0.113.7 pinned via "
                     "198.19.61.1)"),
            std::string::npos);
  EXPECT_NE(log.find("net_config: vpn consume routes + DNS removed, Vesk MTU kept at 1280"), std::string::npos);
  // No systemd-resolved in the namespace test: one line says DNS was skipped.
  EXPECT_NE(log.find("DNS (8.8.8.8, 1.1.1.1) skipped"), std::string::npos);
}

// A failure on a later route takes back every route the same call added.
TEST_F(NetConfigNs, FailurePartWayLeavesNoRouteBehind) {
  struct Case {
    const char* fail_prefix;
    bool v6;
  };
  // Failing each IPv4 half in turn means that, whichever is added first, one of the runs fails
  // with the other half already in place and has to take it back.
  for (Case c : {Case{"128.0.0.0", false}, Case{"0.0.0.0", false}, Case{"8000::", true}}) {
    SCOPED_TRACE(c.fail_prefix);
    NetConfigOps ops = service::default_net_config_ops();
    // Copied before the field is overwritten, so the wrapper can still reach the real function.
    auto real = ops.replace_route;
    ops.replace_route = [real, c](ip::NetLuid l, const IpAddr& d, uint8_t len, const IpAddr& hop,
                                  uint32_t m) -> ip::IpResult<bool> {
      // Only the chosen /1 fails. The /32 pin and the other half go to the kernel for real, which
      // gives the call something to undo.
      if (len == 1 && to_string(d) == c.fail_prefix)
        return ip::IpResult<bool>::failure(std::string("injected failure on ") + c.fail_prefix);
      return real(l, d, len, hop, m);
    };
    with_config(
        [&](quenlet::NetConfig& nc) {
          auto err = c.v6 ? nc.enable_vpn_consume_v6(kOwn6) : nc.enable_vpn_consume(kOwn4, kEndpoint, kGw);
          ASSERT_FALSE(err.ok());
          // The text of a failed half comes back unchanged, while a failed pin, below, gets a
          // "route add" prefix.
          EXPECT_EQ(err.error(), std::string("injected failure on ") + c.fail_prefix);
        },
        ops);
    expect_no_consume_routes();
    expect_default_route_intact();
  }
  // An unreachable gateway fails the pin with the route-add text and sets nothing.
  with_config([&](quenlet::NetConfig& nc) {
    auto err = nc.enable_vpn_consume(kOwn4, kEndpoint, *parse_ipv4("192.0.2.1"));
    ASSERT_FALSE(err.ok());
    // Tests the start of the text only, as what follows the prefix is the system's own message.
    EXPECT_EQ(err.error().rfind("route add 203.0.113.7/32: ", 0), 0u) << err.error();
  });
  expect_no_consume_routes();
}

TEST_F(NetConfigNs, PeerRoutesAreReplacedAndRemovedExactly) {
  const Ipv4Addr peer = *parse_ipv4("100.64.0.9");
  const Ipv6Addr peer6 = *parse_ipv6("fd2f:9c0a:71e4::9");
  with_config([&](quenlet::NetConfig& nc) {
    EXPECT_EQ(nc.add_peer_route(peer, kOwn4).error(), "");
    EXPECT_EQ(nc.add_peer_route(peer, kOwn4).error(), "");  // unchanged: success
    EXPECT_EQ(nc.add_peer_route_v6(peer6, kOwn6).error(), "");
  });
  auto r = find_route(routes(), "100.64.0.9");
  ASSERT_FALSE(r.is_null()) << routes().dump();
  EXPECT_EQ(r.value("dev", ""), "Torvane");
  // The preferred source makes packets to the peer leave with the adapter's own overlay address.
  EXPECT_EQ(r.value("prefsrc", ""), "100.64.0.1");
  EXPECT_EQ(r.value("metric", 0), 1);
  EXPECT_FALSE(find_route(routes(true), "fd2f:9c0a:71e4::9").is_null()) << routes(true).dump();
  // A route of another prefix to the same address is not the target of a removal.
  must(run_program({"ip", "-n", host_->name(), "route", "add", "100.64.0.8/31", "dev", "Torvane"}), "/31");
  with_config([&](quenlet::NetConfig& nc) {
    nc.remove_peer_route(peer);
    nc.remove_peer_route_v6(peer6);
    nc.remove_peer_route(peer);  // nothing left: silent
  });
  EXPECT_TRUE(find_route(routes(), "100.64.0.9").is_null());
  EXPECT_FALSE(find_route(routes(), "100.64.0.8/31").is_null());
  EXPECT_TRUE(find_route(routes(true), "fd2f:9c0a:71e4::9").is_null());
  expect_default_route_intact();
}

}  // namespace

namespace {

TEST_F(NetConfigNs, DnsGoesThroughResolvectlWhenResolvedRuns) {
  std::vector<std::string> calls;
  NetConfigOps ops = service::default_net_config_ops();
  // Forces the DNS branch, whether or not systemd-resolved runs on the machine.
  ops.resolved_running = [] { return true; };
  // Records each command as one string instead of running it, and reports a clean exit so that the
  // next step follows. The route functions stay the real ones.
  ops.run = [&](const std::string& prog, const std::vector<std::string>& args) {
    std::string c = prog;
    for (const auto& a : args) c += " " + a;
    calls.push_back(c);
    service::CommandOutcome o;
    o.kind = service::CommandOutcome::Kind::Finished;
    o.exit_code = 0;
    return o;
  };
  with_config(
      [&](quenlet::NetConfig& nc) {
        ASSERT_EQ(nc.enable_vpn_consume(kOwn4, kEndpoint, kGw).error(), "");
        nc.disable_vpn_consume(kEndpoint);
      },
      ops);
  // Comparing the whole vector fixes the order and rules out extra commands. The domain `~.` sends
  // lookups for all names to this link, and a single `revert` undoes the three settings.
  EXPECT_EQ(calls, (std::vector<std::string>{"resolvectl dns Torvane 8.8.8.8 1.1.1.1", "resolvectl domain Torvane ~.",
                                             "resolvectl default-route Torvane yes", "resolvectl revert Torvane"}));
  expect_no_consume_routes();
}

}  // namespace
