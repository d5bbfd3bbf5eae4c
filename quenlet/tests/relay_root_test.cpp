// Relays for real: namespaces A, R and C on one bridge. With A<->C dropped by nftables, A and
// C talk (ping, iperf3) through R's UDP hub; with UDP to R dropped too, through R's TLS relay;
// lifting the drops brings the direct path back. R's TLS port also answers curl and openssl as it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quenlet/src/wireguard/relay/relay_tcp443.h"
#include "quenlet/tests/support/relay_triangle.h"

namespace torvane::quenlet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(RelayRoot, UdpHubThenTls443ThenDirect) {
  if (!can_make_namespaces() || !have_program("nft") || !have_program("ping") || !have_program("iperf3"))
    GTEST_SKIP() << "needs root, ip, nft, ping, iperf3";
  ::setenv("TORVANE_STUN_SERVERS", "", 1);
  // R joins the pools only with the peers in place: a UDP relay chosen while nobody needs it
  // would be 5 s old at the join, and left for TLS before the first handshake through it.
  RelayTriangle rt(1420, false);
  Triangle& t = rt.t;
  PlaneInNs &a = rt.a, &c = rt.c;
  const RelayCert& cert = rt.cert;
  const std::string& tls_port = rt.tls_port;
  // Both planes' logs and status rows, for a failure's message.
  auto dump = [&] {
    std::string o;
    for (auto* p : {&a, &c}) {
      o += "--- " + p->ns + "\n";
      for (auto& l : p->log.snapshot()) o += l + "\n";
      for (auto& r : p->dp->peer_status_rows()) o += std::string(r.path) + " " + counters_text(r.traffic) + "\n";
    }
    return o;
  };

  // What R's TLS port shows to others: the 146-byte page, 101 to an upgrade.
  std::string out;
  shell("ip netns exec " + t.a +
            " curl -sk -o /dev/null -w '%{http_code} %{size_download}' https://198.18.9.2:" + tls_port + "/",
        &out);
  EXPECT_EQ(out, "404 146");
  if (have_program("openssl")) {
    shell("printf 'GET /qo-relay HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: qo-relay\\r\\n\\r\\n' | ip netns exec " + t.a +
              " timeout 3 openssl s_client -quiet -connect 198.18.9.2:" + tls_port + " 2>/dev/null",
          &out);
    EXPECT_NE(out.find("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: qo-relay"),
              std::string::npos)
        << out;
  }

  ASSERT_TRUE(rt.allow_only(RelayTriangle::Way::UdpHub, &out)) << out;
  rt.join_peers();
  rt.offer_relay();

  // Through R's UDP hub.
  ASSERT_TRUE(eventually([&] { return pings(t.a, 3); }, 30s)) << "no ping through the UDP hub";
  EXPECT_EQ(path_of(a, 3), "relay");
  EXPECT_EQ(path_of(c, 1), "relay");
  EXPECT_TRUE(a.log.has("data_plane: relay via UDP 198.18.9.2:51002 (was none/443)"));
  // TCP through the hub, both ways.
  IperfRun up = iperf3_tcp(t.a, t.c, "100.64.0.3", "-t 1");
  EXPECT_TRUE(up.ok && up.received_bytes > 0) << up.output;
  IperfRun down = iperf3_tcp(t.a, t.c, "100.64.0.3", "-t 1 -R");
  EXPECT_TRUE(down.ok && down.received_bytes > 0) << down.output;
  EXPECT_EQ(path_of(a, 3), "relay");
  for (auto* p : {&a, &c}) EXPECT_FALSE(p->log.has("data_plane: relay transport Udp → Tcp443")) << dump();

  // UDP to R dropped as well: TLS on R's relay port.
  ASSERT_TRUE(rt.allow_only(RelayTriangle::Way::Tls443, &out)) << out;
  ASSERT_TRUE(eventually([&] { return a.log.has("relay_tcp443: session established with 198.18.9.2:" + tls_port); },
                         90s))
      << "A never moved to the TLS relay\n"
      << dump();
  ASSERT_TRUE(eventually([&] { return c.log.has("relay_tcp443: session established with 198.18.9.2:" + tls_port); },
                         90s))
      << "C never moved to the TLS relay\n"
      << dump();
  ASSERT_TRUE(eventually([&] { return pings(t.a, 3); }, 60s)) << "no ping through the TLS relay";
  EXPECT_EQ(path_of(a, 3), "relay");
  EXPECT_TRUE(a.log.has("data_plane: relay transport Udp → Tcp443"));
  up = iperf3_tcp(t.a, t.c, "100.64.0.3", "-t 1");
  EXPECT_TRUE(up.ok && up.received_bytes > 0) << up.output;
  EXPECT_EQ(path_of(a, 3), "relay");

  // Drops lifted: the direct path comes back.
  ASSERT_TRUE(rt.allow_only(RelayTriangle::Way::Direct, &out)) << out;
  ASSERT_TRUE(eventually([&] { return path_of(a, 3).starts_with("direct"); }, 60s)) << path_of(a, 3);
  EXPECT_TRUE(pings(t.a, 3));

  // Another certificate where the relay should be: refused with the pin-mismatch line.
  if (have_program("openssl")) {
    std::string dir = "/tmp/" + t.pre + "cert";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=x -days 1 "
                    "-keyout " +
                    dir + "/k.pem -out " + dir + "/c.pem"),
              0);
    Child srv({"ip", "netns", "exec", t.r, "openssl", "s_server", "-quiet", "-accept", "18443", "-cert", dir + "/c.pem",
               "-key", dir + "/k.pem"});
    std::optional<IoError> err;
    in_netns(t.a, [&] {
      auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert.cert_fp));
      // openssl may take a while to listen on a loaded machine.
      for (int i = 0; i < 300 && !err; ++i) {
        auto d = relay_tcp443_dial(cfg, "198.18.9.2", 18443, "/qo-relay");
        if (auto* e = std::get_if<IoError>(&d); e && e->kind != IoKind::ConnectionRefused)
          err = *e;
        else
          std::this_thread::sleep_for(100ms);
      }
    });
    srv.stop();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(err);
    DialFailureLog log;
    auto line = log.failure("198.18.9.2", 18443, err->text, DialFailureLog::Clock::now());
    EXPECT_EQ(line.value_or("").rfind("relay_tcp443: PIN MISMATCH dialing 198.18.9.2:18443", 0), 0u) << *line;
  }
}

}  // namespace
}  // namespace torvane::quenlet
