// The NAT-PMP and UPnP clients against miniupnpd on a gateway namespace: the mappings appear
// in `upnpc -l` with our description and a lease, a renewal reuses the cached gateway, the
// removal leaves nothing of ours, and a stopped gateway leaves the reason in the last-attempt text.
#include <gtest/gtest.h>

#include "quenlet/src/natpmp.h"
#include "quenlet/src/upnp.h"
#include "quenlet/tests/support/igd_netns.h"

namespace torvane::quenlet::testing {
namespace {

const Ipv4Addr kGw{{198, 18, 10, 1}};

class PortMappingRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("miniupnpd") || !have_program("upnpc") || !have_program("natpmpc"))
      GTEST_SKIP() << "needs root, miniupnpd, upnpc, natpmpc";
    upnp_set_cached_gateway_for_tests(std::nullopt);
    (void)upnp_take_last_attempt();
  }
  void TearDown() override { upnp_set_cached_gateway_for_tests(std::nullopt); }
};

TEST_F(PortMappingRoot, MapsRenewsAndRemovesAtMiniupnpd) {
  IgdNetns net("c");
  net.start_igd();
  in_netns(net.lan(), [&] {
    auto udp = natpmp_map_udp(kGw, 51820, 51820);
    EXPECT_TRUE(udp.ok);
    EXPECT_EQ(udp.external_port, 51820);
    EXPECT_TRUE(upnp_map_tcp(kGw, 40001, 443).ok);
    EXPECT_EQ(upnp_cached_gateway()->control_url.find("http://198.18.10.1:"), 0u);
  });
  std::string list = net.upnpc_list();
  EXPECT_NE(list.find("UDP 51820->198.18.10.2:51820 'NAT-PMP 51820 udp'"), std::string::npos) << list;
  EXPECT_NE(list.find("TCP   443->198.18.10.2:40001 'QO Vesk' '' 3"), std::string::npos) << list;
  // natpmpc sees the same NAT-PMP mapping (a renewal maps the same public port).
  std::string out;
  net.run_lan("natpmpc -g 198.18.10.1 -a 51820 51820 udp 7200", &out);
  EXPECT_NE(out.find("Mapped public port 51820 protocol UDP to local port 51820"), std::string::npos) << out;

  in_netns(net.lan(), [&] {
    EXPECT_TRUE(upnp_map_tcp(kGw, 40001, 443).ok);  // the cached gateway keeps the entry
    auto gw = upnp_cached_gateway();
    ASSERT_TRUE(gw);
    EXPECT_TRUE(upnp_unmap(*gw, 40001, 443, MapProtocol::Tcp));
    EXPECT_TRUE(natpmp_unmap(kGw, MapProtocol::Udp, 51820));
  });
  list = net.upnpc_list();
  EXPECT_EQ(list.find("QO Vesk"), std::string::npos) << list;
  EXPECT_EQ(list.find("51820->"), std::string::npos) << list;

  // The gateway goes away: NAT-PMP gets no answer, the cached UPnP gateway is unreachable and
  // nobody answers the search.
  net.stop_igd();
  in_netns(net.lan(), [&] {
    EXPECT_FALSE(natpmp_map_udp(kGw, 51820, 51820).ok);
    EXPECT_FALSE(upnp_map_udp(kGw, 51820, 51820).ok);
    std::string text = upnp_take_last_attempt();
    EXPECT_EQ(text.find("cached renew (http://198.18.10.1:"), 0u) << text;
    EXPECT_NE(text.find(") unreachable: "), std::string::npos) << text;
    EXPECT_NE(text.find("; rediscovery: no IGD answered SSDP"), std::string::npos) << text;
  });
}

}  // namespace
}  // namespace torvane::quenlet::testing
