// set_peers against the real service in a private network namespace: my_source_ipv4 values
// outside the overlay range are refused and nothing reaches the adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/set_peers_fixture.h"

using namespace torvane::testing;
using namespace torvane::testing::set_peers;
using namespace std::chrono_literals;

TEST_F(SetPeers, SourceAddressesOutsideTheOverlayAreRefused) {
  const std::string before = addresses();
  for (const char* bad : {"198.18.95.1", "127.0.0.2", "10.0.0.1", "100.128.0.1", "100.63.255.255", "255.255.255.255"}) {
    SCOPED_TRACE(bad);
    const std::string list = R"({"cmd":"set_peers","peers":[)" + peer(9, "100.70.0.9") + "," + peer(10, bad) + "]}";
    EXPECT_EQ(call(list), std::string(R"({"ok":false,"error":"my_source_ipv4 )") + bad +
                              R"x( is not an overlay address (100.64.0.0/10)"})x");
    EXPECT_TRUE(logged(std::string("set_peers(#2): refused my_source_ipv4 ") + bad + " of peer 10")) << log();
    EXPECT_EQ(addresses(), before);
  }
  // The range's edges are taken.
  const std::string list = R"({"cmd":"set_peers","peers":[)" + peer(9, "100.64.0.1") + "," +
                           peer(10, "100.127.255.254") + "]}";
  EXPECT_EQ(call(list), R"({"ok":true})");
  EXPECT_NE(addresses().find("100.127.255.254/32"), std::string::npos) << addresses();
  EXPECT_NE(addresses().find("100.64.0.1/32"), std::string::npos) << addresses();
}
