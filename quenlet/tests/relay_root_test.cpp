// Relays for real: namespaces A, R and C on one bridge. With A<->C dropped by nftables, A and
// C talk through R's UDP hub; with UDP to R dropped too, through R's TLS relay; lifting the
// drops brings the direct path back. R's TLS port also answers curl and openssl as it should.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/hex.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/relay_tcp443.h"
#include "quenlet/src/wireguard/relay_tls_server.h"
#include "quenlet/tests/support/dp_netns.h"

namespace torvane::quenlet {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Three namespaces with one address each on a bridge that lives in a fourth.
struct Triangle {
  std::string pre = "tvr" + std::to_string(::getpid());
  std::string a = pre + "a", r = pre + "r", c = pre + "c", br = pre + "b";
  Triangle() {
    std::string cmd = "ip netns add " + br + " && ip -n " + br + " link add br0 type bridge && ip -n " + br +
                      " link set br0 up";
    int n = 1;
    for (const auto& ns : {a, r, c}) {
      std::string v = "v" + std::to_string(n), p = "p" + std::to_string(n);
      cmd += " && ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip link add " + v + " netns " + ns +
             " type veth peer name " + p + " netns " + br + " && ip -n " + br + " link set " + p +
             " master br0 up && ip -n " + ns + " addr add 198.18.9." + std::to_string(n) + "/24 dev " + v +
             " && ip -n " + ns + " link set " + v + " up";
      ++n;
    }
    std::string out;
    if (shell(cmd, &out) != 0) {
      cleanup();
      throw std::runtime_error("triangle: " + out);
    }
  }
  ~Triangle() { cleanup(); }
  void cleanup() {
    for (const auto& ns : {a, r, c, br}) shell("ip netns del " + ns);
  }
  // Drops (or lets through) everything between this namespace and `peer_ip`, or only UDP to
  // `peer_ip`:`udp_port`.
  static std::string drop_rule(const std::string& peer_ip, int udp_port = 0) {
    if (udp_port) return "ip daddr " + peer_ip + " udp dport " + std::to_string(udp_port) + " drop";
    return "ip daddr " + peer_ip + " drop";
  }
  void set_drops(const std::string& ns, const std::vector<std::string>& out_rules) {
    std::string f = "table inet tvrelay\ndelete table inet tvrelay\ntable inet tvrelay {\n chain o { type filter hook output priority 0;\n";
    for (const auto& rule : out_rules) f += "  " + rule + "\n";
    f += " }\n}\n";
    std::string path = "/tmp/" + pre + ns + ".nft";
    FILE* fp = std::fopen(path.c_str(), "w");
    std::fputs(f.c_str(), fp);
    std::fclose(fp);
    std::string out;
    ASSERT_EQ(shell("ip netns exec " + ns + " nft -f " + path, &out), 0) << out;
    std::filesystem::remove(path);
  }
};

std::string_view path_of(PlaneInNs& p, uint32_t vid) {
  for (const auto& row : p.dp->peer_status_rows())
    if (row.virtual_id == vid) return row.path;
  return "none";
}

bool pings(const std::string& ns, uint32_t vid) {
  return shell("ip netns exec " + ns + " ping -c1 -W1 " + to_string(overlay_ipv4_or_default("", vid))) == 0;
}

TEST(RelayRoot, UdpHubThenTls443ThenDirect) {
  if (!can_make_namespaces() || !have_program("nft") || !have_program("ping"))
    GTEST_SKIP() << "needs root, ip, nft, ping";
  ::setenv("TORVANE_STUN_SERVERS", "", 1);
  Triangle t;
  PlaneInNs a(t.a, "tva", 1, 51001), r(t.r, "tvr", 2, 51002), c(t.c, "tvc", 3, 51003);

  // R serves: the allowlist of the three own devices, UDP relaying on, the TLS relay on a port.
  RelayAllowlist own;
  for (auto* p : {&a, &r, &c}) own.own.insert(p->pub);
  ASSERT_TRUE(r.dp->set_relay_allowlist(own));
  r.dp->shared()->relay_serving_on.store(true);
  RelayCert cert = std::get<RelayCert>(relay_cert_generate());
  auto rs = r.dp->shared();
  std::unique_ptr<RelayTlsServerHandle> tls;
  in_netns(t.r, [&] {
    auto started = relay_tls_server_start(*SocketAddr::parse("0.0.0.0:0"), cert.cert_der, cert.key_der,
                                          {std::shared_ptr<std::mutex>(rs, &rs->relay.hub.mu),
                                           std::shared_ptr<RelayHub>(rs, &rs->relay.hub.value)},
                                          rs->socket, r.log.sink());
    tls = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(started));
  });
  const std::string tls_port = std::to_string(tls->local_addr().port);
  const std::string fp = hex_encode(cert.cert_fp);

  // What R's TLS port shows to others: the 146-byte page, 101 to an upgrade.
  std::string out;
  shell("ip netns exec " + t.a + " curl -sk -o /dev/null -w '%{http_code} %{size_download}' https://198.18.9.2:" +
            tls_port + "/",
        &out);
  EXPECT_EQ(out, "404 146");
  if (have_program("openssl")) {
    shell("printf 'GET /qo-relay HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: qo-relay\\r\\n\\r\\n' | ip netns exec " + t.a +
              " timeout 3 openssl s_client -quiet -connect 198.18.9.2:" + tls_port + " 2>/dev/null",
          &out);
    EXPECT_NE(out.find("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: qo-relay"), std::string::npos)
        << out;
  }

  std::vector<DataPlaneRelay> pool = {{"198.18.9.2:51002", "", 0}, {"198.18.9.2:" + tls_port, fp, 1}};
  a.dp->set_relay_candidates(pool);
  c.dp->set_relay_candidates(pool);
  t.set_drops(t.a, {Triangle::drop_rule("198.18.9.3")});
  t.set_drops(t.c, {Triangle::drop_rule("198.18.9.1")});
  a.dp->set_peers({c.as_peer("198.18.9.3")}, 1);
  c.dp->set_peers({a.as_peer("198.18.9.1")}, 3);

  // Through R's UDP hub.
  ASSERT_TRUE(eventually([&] { return pings(t.a, 3); }, 30s)) << "no ping through the UDP hub";
  EXPECT_EQ(path_of(a, 3), "relay");
  EXPECT_EQ(path_of(c, 1), "relay");
  EXPECT_TRUE(a.log.has("data_plane: relay via UDP 198.18.9.2:51002 (was none/443)"));

  // UDP to R dropped as well: TLS on R's relay port.
  t.set_drops(t.a, {Triangle::drop_rule("198.18.9.3"), Triangle::drop_rule("198.18.9.2", 51002)});
  t.set_drops(t.c, {Triangle::drop_rule("198.18.9.1"), Triangle::drop_rule("198.18.9.2", 51002)});
  ASSERT_TRUE(eventually([&] { return a.log.has("relay_tcp443: session established with 198.18.9.2:" + tls_port); }, 90s))
      << "A never moved to the TLS relay";
  ASSERT_TRUE(eventually([&] { return c.log.has("relay_tcp443: session established with 198.18.9.2:" + tls_port); }, 90s));
  ASSERT_TRUE(eventually([&] { return pings(t.a, 3); }, 60s)) << "no ping through the TLS relay";
  EXPECT_EQ(path_of(a, 3), "relay");
  EXPECT_TRUE(a.log.has("data_plane: relay transport Udp → Tcp443"));

  // Drops lifted: the direct path comes back.
  t.set_drops(t.a, {});
  t.set_drops(t.c, {});
  ASSERT_TRUE(eventually([&] { return path_of(a, 3).starts_with("direct"); }, 60s)) << path_of(a, 3);
  EXPECT_TRUE(pings(t.a, 3));

  // Another certificate where the relay should be: refused with the pin-mismatch line.
  if (have_program("openssl")) {
    std::string dir = "/tmp/" + t.pre + "cert";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=x -days 1 "
                    "-keyout " + dir + "/k.pem -out " + dir + "/c.pem"),
              0);
    Child srv({"ip", "netns", "exec", t.r, "openssl", "s_server", "-quiet", "-accept", "18443", "-cert", dir + "/c.pem",
               "-key", dir + "/k.pem"});
    std::optional<IoError> err;
    in_netns(t.a, [&] {
      auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert.cert_fp));
      for (int i = 0; i < 50 && !err; ++i) {
        auto d = relay_tcp443_dial(cfg, "198.18.9.2", 18443, "/qo-relay");
        if (auto* e = std::get_if<IoError>(&d); e && e->kind != IoKind::ConnectionRefused) err = *e;
        else std::this_thread::sleep_for(100ms);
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
