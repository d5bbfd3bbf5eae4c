// The NAT-PMP and UPnP clients against miniupnpd on a gateway namespace: the mappings appear
// in `upnpc -l` with our description and a lease, a renewal reuses the cached gateway, the
// removal leaves nothing of ours, and a stopped gateway leaves the reason in the last-attempt text.
// A data plane on the LAN maps its port and its relay server's port, serves as a relay while the
// allowlist is in force, removes its mappings at stop, and loses them with the gateway.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/natpmp.h"
#include "quenlet/src/upnp.h"
#include "quenlet/tests/support/dp_netns.h"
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
    set_stun_servers({});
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

// A stand-in for the TLS relay server: a TCP listener on the LAN side.
struct RelayServerStandIn {
  int fd = -1;
  uint16_t port = 0;
  int starts = 0;
  DataPlaneHooks hooks() {
    DataPlaneHooks h;
    h.relay_server_start = [this] {
      ++starts;
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd, 4);
      socklen_t l = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      return RelayStartOutcome{};
    };
    h.relay_server_stop = [this] {
      if (fd >= 0) ::close(fd);
      fd = -1;
    };
    h.relay_server = [this]() -> std::optional<RelayServerInfo> {
      if (fd < 0) return std::nullopt;
      return RelayServerInfo{port, {7}};
    };
    return h;
  }
  ~RelayServerStandIn() {
    if (fd >= 0) ::close(fd);
  }
};

bool wait_line(LogLines& log, const std::string& needle, std::chrono::seconds within = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (log.has(needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PortMappingRoot, DataPlaneMapsServesAndRemovesItsMappings) {
  IgdNetns net("d");
  net.start_igd();
  RelayServerStandIn relay;
  {
    PlaneInNs plane(net.lan(), "tvm0", 1, 51820, relay.hooks());
    plane.dp->set_relay_allowlist(RelayAllowlist{});
    plane.dp->network_changed();  // a kick: the refresh runs on the next tick
    // No default gateway is known here, so NAT-PMP is not tried and UPnP finds the gateway.
    ASSERT_TRUE(wait_line(plane.log, "data_plane: upnp mapping granted, external UDP :51820"));
    ASSERT_TRUE(wait_line(plane.log, "data_plane: relay serving ON (reachable — acting as personal relay)"));
    ASSERT_TRUE(wait_line(plane.log, "data_plane: TCP:443 disguise mapping granted, external :443"));
    EXPECT_EQ(plane.dp->udp_mapping(), 51820);
    EXPECT_EQ(relay.starts, 1);
    std::string list = net.upnpc_list();
    EXPECT_NE(list.find("UDP 51820->198.18.10.2:51820 'QO Vesk' '' 3"), std::string::npos) << list;
    EXPECT_NE(list.find("TCP   443->198.18.10.2:" + std::to_string(relay.port) + " 'QO Vesk' '' 3"), std::string::npos)
        << list;
    // Tunnel stop (on the LAN, where the service runs): nothing of ours is left at the gateway.
    in_netns(net.lan(), [&] { plane.dp.reset(); });
  }
  std::string list = net.upnpc_list();
  EXPECT_EQ(list.find("QO Vesk"), std::string::npos) << list;

  // The gateway goes away under a running tunnel: a kicked refresh drops the mapping at once,
  // and relay serving with it.
  upnp_set_cached_gateway_for_tests(std::nullopt);
  PlaneInNs plane(net.lan(), "tvm1", 1, 51820, relay.hooks());
  plane.dp->set_relay_allowlist(RelayAllowlist{});
  plane.dp->network_changed();
  ASSERT_TRUE(wait_line(plane.log, "data_plane: relay serving ON"));
  ASSERT_TRUE(wait_line(plane.log, "data_plane: TCP:443 disguise mapping granted"));
  net.stop_igd();
  plane.dp->network_changed();
  EXPECT_TRUE(wait_line(plane.log, "data_plane: port mapping lost (nat-pmp no answer; upnp: cached renew ("));
  EXPECT_TRUE(wait_line(plane.log, "data_plane: relay serving OFF (no inbound mapping or no allowlist)"));
  EXPECT_EQ(plane.dp->udp_mapping(), std::nullopt);
}

}  // namespace
}  // namespace torvane::quenlet::testing
