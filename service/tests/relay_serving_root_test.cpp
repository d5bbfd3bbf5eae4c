// torvane_service as a relay behind a home gateway (miniupnpd, with NAT reflection) and coturn
// for STUN on the WAN: once the relay allowlist arrives over IPC, relay serving turns on, the TLS
// relay server starts, external TCP 443 is mapped to it, the self-dial answers with its own
// certificate and get_wg_info reports the endpoint. From the WAN, curl gets the 404 page and an
// Upgrade gets 101; the certificate's SHA-256 is the reported cert_fp. Losing the mapping stops
// the server, and so does stopping the tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_reader.h"
#include "quenlet/tests/support/igd_netns.h"
#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace qt = torvane::quenlet::testing;

namespace {

std::string relay_sh_out(const std::string& cmd) {
  std::string out;
  testkit::shell(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class RelayServingRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"miniupnpd", "turnserver", "curl", "openssl", "ss"})
      if (!qt::have_program(p)) GTEST_SKIP() << "needs " << p;
    if (!qt::can_make_namespaces() || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root";
    // Copied before any thread forks, so that no child holds the copy open for writing.
    std::filesystem::copy_file(service_binary(), dir_.path() + "/torvane_service");
    net_ = std::make_unique<qt::IgdNetns>("s");
    net_->start_igd();
    // NAT reflection at the gateway, which miniupnpd does not do: until the 443 mapping exists,
    // the LAN's packets to the WAN address's 443 are dropped before connection tracking, then
    // they are sent on to where the mapping points (see reflect_443).
    ASSERT_EQ(gw_nft("add table inet reflect"), 0);
    ASSERT_EQ(gw_nft("'add chain inet reflect raw { type filter hook prerouting priority -300; }'"), 0);
    ASSERT_EQ(gw_nft("add rule inet reflect raw ip saddr 198.18.10.0/24 ip daddr 11.0.10.1 tcp dport 443 drop"), 0);
    ASSERT_EQ(gw_nft("'add chain inet reflect pre { type nat hook prerouting priority -101; }'"), 0);
    ASSERT_EQ(gw_nft("'add chain inet reflect post { type nat hook postrouting priority 101; }'"), 0);
    ASSERT_EQ(gw_nft("add rule inet reflect post ip saddr 198.18.10.0/24 ip daddr 198.18.10.0/24 ct status dnat "
                     "masquerade"),
              0);
    reflector_ = std::thread([this] { reflect_443(); });
    stun_.emplace(std::vector<std::string>{"ip", "netns", "exec", net_->wan(), "turnserver", "-n", "--stun-only",
                                           "--no-cli", "--no-tls", "--no-dtls", "--listening-ip", qt::IgdNetns::kWanIp,
                                           "--listening-port", "3478", "--pidfile", dir_.path() + "/turn.pid",
                                           "--no-stdout-log"});
    ASSERT_TRUE(wait_until(
        [&] { return relay_sh_out("ip netns exec " + net_->wan() + " ss -lnu").find(":3478") != std::string::npos; },
        60s))
        << "the STUN server did not listen within 60 s";
    service_ = Child::start({"ip", "netns", "exec", net_->lan(), dir_.path() + "/torvane_service", "--console"},
                            {{"ProgramData", dir_.path() + "/pd"},
                             {"TORVANE_STUN_SERVERS", std::string(qt::IgdNetns::kWanIp) + ":3478"}},
                            dir_.path() + "/out.txt");
    ASSERT_TRUE(wait_until([&] { return ipc("{}", 200ms).has_value(); }, 60s))
        << "the service took no IPC call within 60 s\n"
        << read_text(dir_.path() + "/out.txt");
  }
  void TearDown() override {
    stop_reflector_ = true;
    if (reflector_.joinable()) reflector_.join();
    service_.signal(SIGKILL);
    service_.wait(5s);
    stun_.reset();
  }

  std::optional<std::string> ipc(const std::string& body, std::chrono::milliseconds timeout = 30s) {
    std::optional<std::string> r;
    qt::in_netns(net_->lan(), [&] { r = ipc_call(nullptr, body, 17900, timeout); });
    return r;
  }
  std::string call(const std::string& body) { return ipc(body).value_or("<no reply>"); }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& piece, std::chrono::milliseconds within) const {
    return wait_until([&] { return log().find("] " + piece) != std::string::npos; }, within);
  }
  // The relay server's port from its last "listening" line.
  std::string relay_port() const {
    const std::string mark = "relay_tls_server: 443 disguise listening on 0.0.0.0:";
    std::string text = log();
    size_t at = text.rfind(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  size_t starts() const {
    const std::string text = log(), mark = "relay_tls_server: 443 disguise listening on ";
    size_t n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }
  bool listening(const std::string& port) {
    return !relay_sh_out("ip netns exec " + net_->lan() + " ss -Hltn sport = :" + port).empty();
  }
  int gw_nft(const std::string& args) { return testkit::shell("ip netns exec " + net_->gw() + " nft " + args); }
  // Follows miniupnpd's external 443 rule with one for the LAN side, then lets the LAN through,
  // in one step as soon as the rule is there: the service dials its mapping at once and gives
  // up after 4 s. The rule is seen in nft's events, and in the chain itself once a second
  // should the rule have come before the monitor.
  void reflect_443() {
    const std::string mark = "dport 443 dnat ip to ";
    const std::string events = dir_.path() + "/nft_events.txt";
    qt::Child monitor({"ip", "netns", "exec", net_->gw(), "stdbuf", "-oL", "nft", "monitor", "rules"}, {}, events);
    for (int round = 0; !stop_reflector_; ++round) {
      std::string text = read_text(events);
      if (text.find(mark) == std::string::npos && round % 20 == 0)
        text = relay_sh_out("ip netns exec " + net_->gw() + " nft list chain inet filter prerouting_miniupnpd");
      if (size_t at = text.find(mark); at != std::string::npos) {
        std::string to = text.substr(at + mark.size());
        to = to.substr(0, to.find_first_of(" \n"));
        gw_nft("'add rule inet reflect pre ip saddr 198.18.10.0/24 ip daddr 11.0.10.1 tcp dport 443 dnat ip to " + to +
               "; flush chain inet reflect raw'");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string wan(const std::string& cmd) { return relay_sh_out("ip netns exec " + net_->wan() + " " + cmd); }

  TempDir dir_;
  std::unique_ptr<qt::IgdNetns> net_;
  std::optional<qt::Child> stun_;
  std::thread reflector_;
  std::atomic<bool> stop_reflector_{false};
  Child service_;
};

TEST_F(RelayServingRoot, ServesTheTlsRelayBehindTheGateway) {
  ASSERT_EQ(call(R"({"cmd":"start_tunnel","virtual_id":4213,"wintun_dll_path":"w"})"),
            R"({"ok":true,"address":"100.64.16.117"})");
  json::Value info;
  ASSERT_TRUE(json::parse(call(R"({"cmd":"get_wg_info"})"), info));
  const std::string own_key = info.find("wg_public_key")->as_string();
  EXPECT_EQ(info.find("relay_443_port")->as_unsigned(), 0u);

  // The allowlist makes the device a relay once its UDP port is mapped.
  EXPECT_EQ(call(R"({"cmd":"set_relay_allowlist","own":[")" + own_key + R"("],"grants":[]})"), R"({"ok":true})");
  EXPECT_EQ(call(R"({"cmd":"network_changed"})"), R"({"ok":true})");
  ASSERT_TRUE(logged("data_plane: relay serving ON (reachable — acting as personal relay)", 60s)) << log();
  ASSERT_TRUE(logged("data_plane: TCP:443 disguise mapping granted, external :443", 60s)) << log();
  ASSERT_TRUE(
      logged("data_plane: 443 self-dial 11.0.10.1:443 — verified (own cert_fp answered) ⇒ reporting 443 to "
             "the relay-pool",
             60s))
      << log();
  ASSERT_TRUE(json::parse(call(R"({"cmd":"get_wg_info"})"), info));
  EXPECT_EQ(info.find("relay_443_port")->as_unsigned(), 443u);
  EXPECT_EQ(info.find("reachability_grade")->as_unsigned(), 1u);
  const std::string fp = info.find("relay_443_cert_fp")->as_string();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  const std::string port = relay_port();
  EXPECT_TRUE(listening(port)) << port;

  // What the WAN sees on 443: the page, 101 to an upgrade, and the certificate of cert_fp.
  EXPECT_EQ(wan("curl -sk -o /dev/null -w '%{http_code} %{size_download}' https://11.0.10.1:443/"), "404 146");
  // The upgrade's answer head, read as soon as it is in (the relay keeps the connection).
  const std::string upgrade = dir_.path() + "/upgrade.py";
  std::ofstream(upgrade)
      << "import socket,ssl,sys\n"
         "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT);c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
         "s=c.wrap_socket(socket.create_connection(('11.0.10.1',443),60));s.settimeout(60)\n"
         "s.sendall(b'GET /qo-relay HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: qo-relay\\r\\n\\r\\n')\n"
         "d=b''\n"
         "while b'\\r\\n\\r\\n' not in d:\n"
         "  b=s.recv(4096)\n"
         "  if not b: break\n"
         "  d+=b\n"
         "sys.stdout.write(d.decode('latin1'))\n";
  std::string up = wan("python3 " + upgrade);
  EXPECT_NE(up.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << up;
  std::string x509 =
      wan("sh -c 'openssl s_client -connect 11.0.10.1:443 </dev/null 2>/dev/null | "
          "openssl x509 -noout -fingerprint -sha256'");
  std::string hex = x509.substr(x509.find('=') + 1);
  std::erase(hex, ':');
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(hex, fp) << x509;

  // The gateway goes away: the mapping is lost at the next kicked refresh, relay serving turns
  // off and the server's port closes.
  net_->stop_igd();
  EXPECT_EQ(call(R"({"cmd":"network_changed"})"), R"({"ok":true})");
  ASSERT_TRUE(logged("data_plane: relay serving OFF (no inbound mapping or no allowlist)", 60s)) << log();
  EXPECT_TRUE(wait_until([&] { return !listening(port); }, 60s)) << "port " << port << " still listening";
  ASSERT_TRUE(json::parse(call(R"({"cmd":"get_wg_info"})"), info));
  EXPECT_EQ(info.find("relay_443_port")->as_unsigned(), 0u);

  // Back on with the gateway, then the tunnel stops: no relay port is left open.
  net_->start_igd();
  EXPECT_EQ(call(R"({"cmd":"network_changed"})"), R"({"ok":true})");
  ASSERT_TRUE(wait_until([&] { return starts() == 2 && listening(relay_port()); }, 60s)) << log();
  const std::string again = relay_port();
  EXPECT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return !listening(again); }, 60s)) << "port " << again << " still listening";
}

}  // namespace
