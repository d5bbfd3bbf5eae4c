// local_ipv4_via_route against the routing table of a private namespace.
#include <gtest/gtest.h>

#include "quenlet/src/wireguard/overlay.h"
#include "support/netns_scope.h"

using namespace torvane;
using namespace torvane::quenlet;
using torvane::quenlet::testing::NetnsScope;

TEST(LocalIpv4ViaRoute, FollowsTheDefaultRoute) {
  NetnsScope ns("lr");
  EXPECT_FALSE(local_ipv4_via_route());  // no route at all
  ASSERT_EQ(ns.run("ip route add default dev lo"), 0);
  EXPECT_FALSE(local_ipv4_via_route());  // a route but no usable source (0.0.0.0)
  ASSERT_EQ(ns.run("ip route del default dev lo"), 0);
  ASSERT_EQ(ns.run("ip link add e0 type veth peer name e0p"), 0);
  ASSERT_EQ(ns.run("ip link set e0p up"), 0);
  ASSERT_EQ(ns.run("ip link set e0 up"), 0);
  ASSERT_EQ(ns.run("ip addr add 198.18.7.2/24 dev e0"), 0);
  ASSERT_EQ(ns.run("ip route add default via 198.18.7.1"), 0);
  auto a = local_ipv4_via_route();
  ASSERT_TRUE(a);
  EXPECT_EQ(to_string(*a), "198.18.7.2");
}
