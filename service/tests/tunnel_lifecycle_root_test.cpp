// The tunnel lifecycle of torvane_service in a private network namespace, driven over IPC: the
// adapter's addresses after start, re-confirm, restart and stop, the autostart file and the
// autostart after a service restart, secondary addresses of set_peers, a held UDP port, and a
// WireGuard peer (wireguard-go in a second namespace) reached over the overlay, and the peer
// host routes over many start / set_peers / stop cycles and a killed service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/json_reader.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

const std::string kStart4213 = R"({"cmd":"start_tunnel","virtual_id":4213,"wintun_dll_path":"C:\\Apps\\wintun.dll"})";

std::string sh_out(const std::string& cmd) {
  std::string out;
  run_program({"sh", "-c", cmd}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "address/prefix" of every address on Torvane in the namespace, and its MTU.
struct LinkView {
  std::set<std::string> addrs;
  uint64_t mtu = 0;
};
LinkView link_view(const Netns& ns) {
  LinkView v;
  json::Value doc;
  if (!json::parse(sh_out("ip -n " + ns.name() + " -j addr show Torvane"), doc) || !doc.is_array() ||
      doc.as_array().empty())
    return v;
  const json::Value& link = doc.as_array()[0];
  if (auto* m = link.find("mtu")) v.mtu = m->as_unsigned();
  if (auto* ai = link.find("addr_info"))
    for (const json::Value& a : ai->as_array())
      v.addrs.insert(a.find("local")->as_string() + "/" + std::to_string(a.find("prefixlen")->as_unsigned()));
  return v;
}
std::set<std::string> without_link_local(std::set<std::string> s) {
  std::erase_if(s, [](const std::string& a) { return a.rfind("fe80:", 0) == 0; });
  return s;
}

class TunnelOverIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns_ = std::make_unique<Netns>("tvl");
    std::filesystem::copy_file(service_binary(), dir_.path() + "/torvane_service");
    start_service();
  }
  void TearDown() override { stop_service(); }
  // With `private_tmp`, the service sees the folder private_tmp_dir() as its /tmp (in a mount
  // namespace of its own), with only this test's folder bound into it at its usual place,
  // so that whatever else it leaves in /tmp can be seen.
  void start_service(bool private_tmp = false) {
    std::vector<std::string> argv = {dir_.path() + "/torvane_service", "--console"};
    if (private_tmp) {
      const std::string inner = private_tmp_dir() + "/" + std::filesystem::path(dir_.path()).filename().string();
      std::filesystem::create_directories(inner);
      argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" \"$1\" && mount --rbind \"$2\" /tmp && shift 2 && exec \"$@\"",
                                 dir_.path(), inner, private_tmp_dir()});
    }
    child_ = Child::start(argv, {{"ProgramData", dir_.path() + "/pd"}, {"TORVANE_STUN_SERVERS", ""}},
                          dir_.path() + "/out.txt", ns_.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s));
  }
  void stop_service() {
    child_.signal(SIGKILL);
    child_.wait(5s);
  }
  std::string private_tmp_dir() const { return dir_.path() + "/tmp"; }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& piece, std::chrono::milliseconds within = 3s) const {
    return wait_until([&] { return log().find("] " + piece) != std::string::npos; }, within);
  }
  std::string call(const std::string& body) { return ipc_call(ns_.get(), body, 17900, 30s).value_or("<no reply>"); }
  std::string autostart_file() const { return read_text(dir_.path() + "/pd/Torvane/tunnel_autostart.json"); }
  uint16_t wg_port() {
    json::Value v;
    if (!json::parse(call(R"({"cmd":"get_wg_info"})"), v) || !v.find("udp_port")) return 0;
    return static_cast<uint16_t>(v.find("udp_port")->as_unsigned());
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child child_;
};

TEST_F(TunnelOverIpc, StartReconfirmRestartStopAndAutostart) {
  EXPECT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  LinkView v = link_view(*ns_);
  EXPECT_EQ(v.mtu, 1280u);
  EXPECT_EQ(without_link_local(v.addrs), (std::set<std::string>{"100.64.16.117/32", "fd2f:9c0a:71e4::1075/128"}));
  EXPECT_EQ(autostart_file(),
            R"({"virtual_id":4213,"my_ipv4":"100.64.16.117","wintun_dll_path":"C:\\Apps\\wintun.dll"})");
  EXPECT_TRUE(logged("start_tunnel: 100.64.16.117 up in "));

  EXPECT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  EXPECT_TRUE(logged("start_tunnel: re-confirmed 100.64.16.117 in "));

  EXPECT_EQ(call(R"({"cmd":"start_tunnel","virtual_id":4214,"wintun_dll_path":"w"})"),
            R"({"ok":true,"address":"100.64.16.118"})");
  EXPECT_TRUE(logged("start_tunnel: 100.64.16.118 up in "));
  EXPECT_NE(log().find(" reused iface "), std::string::npos);
  EXPECT_EQ(without_link_local(link_view(*ns_).addrs),
            (std::set<std::string>{"100.64.16.118/32", "fd2f:9c0a:71e4::1076/128"}));

  EXPECT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  v = link_view(*ns_);
  EXPECT_TRUE(without_link_local(v.addrs).empty()) << *v.addrs.begin();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/pd/Torvane/tunnel_autostart.json"));
  EXPECT_TRUE(logged("stop_tunnel: done in "));

  // Up again, then the service restarts: the autostart brings the same tunnel back.
  EXPECT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  stop_service();
  start_service();
  EXPECT_TRUE(logged("autostart: tunnel up at 100.64.16.117 (vid 4213)", 10s)) << log();
  EXPECT_NE(call(R"({"cmd":"get_status"})").find(R"("registered":true,"virtual_id":4213,"tunnel_active":true)"),
            std::string::npos);
}

TEST_F(TunnelOverIpc, SecondaryAddressesAndAHeldPort) {
  EXPECT_EQ(call(R"({"cmd":"set_peers","peers":[]})"), R"({"ok":false,"error":"tunnel not started"})");
  ASSERT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  const std::string key(64, 'a');
  auto peers = [&](const std::string& src1, const std::string& src2) {
    return R"({"cmd":"set_peers","peers":[{"virtual_id":9,"wg_public_key":")" + key +
           R"(","endpoints":[],"ipv4":"100.64.0.9","my_source_ipv4":")" + src1 +
           R"(","live":true},{"virtual_id":10,"wg_public_key":")" + std::string(64, 'b') +
           R"(","endpoints":[],"ipv4":"100.64.0.10","my_source_ipv4":")" + src2 + R"(","live":true}]})";
  };
  EXPECT_EQ(call(peers("100.70.1.2", "100.70.1.3")), R"({"ok":true})");
  EXPECT_EQ(without_link_local(link_view(*ns_).addrs),
            (std::set<std::string>{"100.64.16.117/32", "100.70.1.2/32", "100.70.1.3/32", "fd2f:9c0a:71e4::1075/128"}));
  EXPECT_TRUE(logged("set_peers(#2): secondaries reconciled in "));
  EXPECT_EQ(call(peers("100.70.1.3", "")), R"({"ok":true})");
  EXPECT_EQ(without_link_local(link_view(*ns_).addrs),
            (std::set<std::string>{"100.64.16.117/32", "100.70.1.3/32", "fd2f:9c0a:71e4::1075/128"}));

  // The WireGuard port held by someone else for ~120 ms while the tunnel starts again.
  const uint16_t port = wg_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  // Let the old data plane's threads let go of the session first, so the start reaches its
  // data plane while the port is still held.
  std::this_thread::sleep_for(1500ms);
  int fd = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        fd = ns_->socket_in(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        close(fd);
        return false;
      },
      5s));
  std::thread release([fd] {
    std::this_thread::sleep_for(120ms);
    close(fd);
  });
  EXPECT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  release.join();
  EXPECT_TRUE(logged("start_tunnel: UDP port recovered after ")) << log();
}

// wireguard-go in a second namespace, joined to ours by a veth pair on 198.18.77.0/24.
TEST_F(TunnelOverIpc, EndToEndWithWireguardGo) {
  if (run_program({"sh", "-c", "command -v wireguard-go && command -v wg && command -v python3"}) != 0)
    GTEST_SKIP() << "needs wireguard-go, wg and python3";
  Netns peer_ns("tvl");
  const std::string va = "tvla" + std::to_string(getpid() % 100000), vb = "tvlb" + std::to_string(getpid() % 100000);
  const std::string a = ns_->name(), b = peer_ns.name();
  ASSERT_EQ(run_program({"ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b}), 0);
  ASSERT_EQ(run_program({"sh", "-c",
                         "ip -n " + a + " addr add 198.18.77.1/24 dev " + va + " && ip -n " + a + " link set " + va +
                             " up && ip -n " + b + " addr add 198.18.77.2/24 dev " + vb + " && ip -n " + b +
                             " link set " + vb + " up"}),
            0);

  ASSERT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  json::Value info;
  ASSERT_TRUE(json::parse(call(R"({"cmd":"get_wg_info"})"), info));
  const std::string our_hex = info.find("wg_public_key")->as_string();
  const uint64_t our_port = info.find("udp_port")->as_unsigned();
  const std::string our_b64 =
      sh_out("python3 -c 'import base64,sys;print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' " + our_hex);
  EXPECT_NE(info.find("candidates")->as_array().size(), 0u);

  const std::string priv = dir_.path() + "/peer.key";
  sh_out("umask 077; wg genkey > " + priv);
  const std::string their_b64 = sh_out("wg pubkey < " + priv);
  const std::string their_hex = sh_out("python3 -c 'import base64,sys;print(base64.b64decode(sys.argv[1]).hex())' " +
                                       their_b64);
  ASSERT_EQ(their_hex.size(), 64u);

  const std::string gif = "tvlg" + std::to_string(getpid() % 100000);
  Child go = Child::start({"wireguard-go", "-f", gif}, {}, dir_.path() + "/wg-go.txt", &peer_ns);
  ASSERT_TRUE(wait_until([&] { return peer_ns.exec({"ip", "link", "show", gif}) == 0; }, 5s));
  const std::string in_b = "ip netns exec " + b + " ";
  ASSERT_EQ(run_program({"sh", "-c",
                         in_b + "wg set " + gif + " private-key " + priv + " listen-port 51821 peer " + our_b64 +
                             " allowed-ips 100.64.16.117/32,fd2f:9c0a:71e4::1075/128 endpoint 198.18.77.1:" +
                             std::to_string(our_port) + " && " + in_b + "ip addr add 100.64.0.2/32 dev " + gif +
                             " && " + in_b + "ip addr add fd2f:9c0a:71e4::2/128 dev " + gif + " nodad && " + in_b +
                             "ip link set " + gif + " up && " + in_b + "ip route add 100.64.16.117/32 dev " + gif +
                             " && " + in_b + "ip route add fd2f:9c0a:71e4::1075/128 dev " + gif}),
            0);

  EXPECT_EQ(call(R"({"cmd":"set_peers","peers":[{"virtual_id":2,"wg_public_key":")" + their_hex +
                 R"(","endpoints":["198.18.77.2:51821"],"ipv4":"100.64.0.2","my_source_ipv4":"","live":true}]})"),
            R"({"ok":true})");
  EXPECT_EQ(peer_ns.exec({"ping", "-c", "3", "-i", "0.2", "-W", "3", "100.64.16.117"}), 0);
  EXPECT_EQ(peer_ns.exec({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "3", "fd2f:9c0a:71e4::1075"}), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        std::string s = call(R"({"cmd":"get_status"})");
        return s.find(R"("virtual_id":2,"state":"connected")") != std::string::npos &&
               s.find(R"("path":"direct")") != std::string::npos;
      },
      5s))
      << call(R"({"cmd":"get_status"})");
  go.signal(SIGTERM);
  go.wait(3s);
}

// Peer host routes (/32 and /128) go with the peer set: after 20 cycles of start, set_peers
// with two peers and stop the routing tables are as before; routes left by a killed service
// go when the next data plane starts, so a set_peers without that peer leaves none. The
// service writes nothing into /tmp meanwhile.
TEST_F(TunnelOverIpc, PeerRoutesGoAwayOverCyclesAndRestarts) {
  stop_service();
  start_service(/*private_tmp=*/true);
  auto peer = [](int vid, char key) {
    return R"({"virtual_id":)" + std::to_string(vid) + R"(,"wg_public_key":")" + std::string(64, key) +
           R"(","endpoints":[],"ipv4":"100.64.0.)" + std::to_string(vid) + R"(","my_source_ipv4":"","live":true})";
  };
  const std::string two = R"({"cmd":"set_peers","peers":[)" + peer(2, 'a') + "," + peer(20, 'b') + "]}";
  const std::string one = R"({"cmd":"set_peers","peers":[)" + peer(2, 'a') + "]}";
  // The kernel marks a route "linkdown" a moment after the adapter's carrier goes: which
  // routes exist is what counts here, not their flags.
  auto routes_of = [&](bool v6) {
    auto r = ns_routes(*ns_, v6);
    for (auto& e : r) e.erase("flags");
    return r;
  };
  auto has = [&](const char* dst, bool v6) { return !find_route(routes_of(v6), dst).is_null(); };

  // One cycle first: the parked adapter and its link-local route belong to the baseline.
  ASSERT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  ASSERT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  const auto before4 = routes_of(false), before6 = routes_of(true);

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
    ASSERT_EQ(call(two), R"({"ok":true})");
    if (i == 0) {
      for (const char* d : {"100.64.0.2", "100.64.0.20"}) EXPECT_TRUE(has(d, false)) << d;
      for (const char* d : {"fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::14"}) EXPECT_TRUE(has(d, true)) << d;
    }
    ASSERT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  }
  EXPECT_EQ(routes_of(false), before4);
  EXPECT_EQ(routes_of(true), before6);

  // Killed with both peers routed; the autostart brings the tunnel back with a new data plane.
  ASSERT_EQ(call(kStart4213), R"({"ok":true,"address":"100.64.16.117"})");
  ASSERT_EQ(call(two), R"({"ok":true})");
  stop_service();
  EXPECT_TRUE(has("fd2f:9c0a:71e4::14", true));  // what the kill left
  start_service(/*private_tmp=*/true);
  ASSERT_TRUE(logged("autostart: tunnel up at 100.64.16.117 (vid 4213)", 10s)) << log();
  ASSERT_EQ(call(one), R"({"ok":true})");
  EXPECT_TRUE(has("fd2f:9c0a:71e4::2", true));
  EXPECT_FALSE(has("fd2f:9c0a:71e4::14", true));
  EXPECT_FALSE(has("100.64.0.20", false));
  ASSERT_EQ(call(R"({"cmd":"stop_tunnel"})"), R"({"ok":true})");
  EXPECT_EQ(routes_of(false), before4);
  EXPECT_EQ(routes_of(true), before6);

  stop_service();
  // Only the (empty) place where the test's folder was bound.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(private_tmp_dir()))
    left.push_back(e.path().string());
  EXPECT_EQ(left.size(), 1u) << left.back();
}

}  // namespace
