// VPN consume through an exit gateway, end to end: two torvane_service processes (a consumer
// and an exit) peered over WireGuard through IPC, and an "internet" namespace that routes
// between them and serves HTTP, iperf3 and DNS on documentation addresses. The consumer's
// internet traffic leaves under the exit's address; the exit's own services are not reachable
// through its NAT; the exit's networking is the same after the gateway has been on and off;
// and when the exit stops serving, the consumer's watchdog takes its routes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_reader.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(TORVANE_BINARY_DIR) + "/service/torvane_service";

constexpr const char* kWeb = "198.51.100.10";
constexpr const char* kDns = "198.51.100.53";
constexpr const char* kDnsAnswer = "203.0.113.80";
// Underlay: consumer c0 198.18.81.2 - i0 198.18.81.1 (internet) i1 198.18.82.1 - e0 198.18.82.2 exit.
constexpr const char* kConsumerUnderlay = "198.18.81.2";
constexpr const char* kExitUnderlay = "198.18.82.2";
constexpr uint32_t kConsumerVid = 4213, kExitVid = 4214;  // 100.64.16.117 and 100.64.16.118
constexpr const char* kConsumerOverlay = "100.64.16.117";

std::string sh_out(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  int r = run_program({"sh", "-c", cmd}, &out);
  if (rc) *rc = r;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Puts one TCP SYN from `src` to each dst:port into the consumer's adapter, as if an
// application had sent them, and prints for each what came back on the adapter within 2 s:
// "synack", "rst" or "none".
const char* const kSynProbe = R"(
import socket,struct,sys,time,select
src,dev=sys.argv[1],sys.argv[2]
targets=[(t.rsplit(':',1)[0],int(t.rsplit(':',1)[1]),41000+i) for i,t in enumerate(sys.argv[3:])]
def ck(b):
  if len(b)%2: b+=b'\0'
  s=sum(struct.unpack('!%dH'%(len(b)//2),b))
  while s>>16: s=(s&0xffff)+(s>>16)
  return (~s)&0xffff
r=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(0x0800)); r.bind((dev,0))
s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(0x0800))
for dst,port,sp in targets:
  tcp=struct.pack('!HHIIBBHHH',sp,port,1,0,0x50,0x02,65535,0,0)
  ph=socket.inet_aton(src)+socket.inet_aton(dst)+struct.pack('!BBH',0,6,len(tcp))
  tcp=tcp[:16]+struct.pack('!H',ck(ph+tcp))+tcp[18:]
  ip=struct.pack('!BBHHHBBH4s4s',0x45,0,20+len(tcp),0,0x4000,64,6,0,socket.inet_aton(src),socket.inet_aton(dst))
  s.sendto(ip[:10]+struct.pack('!H',ck(ip))+ip[12:]+tcp,(dev,0x0800))
res={}
end=time.time()+2
while time.time()<end:
  if not select.select([r],[],[],0.1)[0]: continue
  d,a=r.recvfrom(65535)
  if a[2]==socket.PACKET_OUTGOING or len(d)<40 or d[9]!=6: continue
  h=(d[0]&15)*4
  for dst,port,sp in targets:
    if d[12:16]==socket.inet_aton(dst) and struct.unpack('!HH',d[h:h+4])==(port,sp) and sp not in res:
      f=d[h+13]; res[sp]='synack' if f&0x12==0x12 else ('rst' if f&4 else 'other')
print(' '.join(res.get(sp,'none') for dst,port,sp in targets))
)";

// One torvane_service in its own namespace, folder and IPC port.
struct Service {
  std::unique_ptr<Netns> ns;
  std::string dir;
  Child child;

  void start() {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kBinary, dir + "/torvane_service", std::filesystem::copy_options::overwrite_existing);
    child = Child::start({dir + "/torvane_service", "--console"},
                         {{"ProgramData", dir + "/pd"},
                          {"TORVANE_STUN_SERVERS", ""},
                          {"TORVANE_EXIT_PROBE_TARGET", kDns},
                          {"TORVANE_EXIT_WATCHDOG_SECONDS", "2"}},
                         dir + "/out.txt", ns.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, 5s));
  }
  void stop() {
    child.signal(SIGKILL);
    child.wait(5s);
  }
  std::string call(const std::string& body) const {
    return ipc_call(ns.get(), body, 17900, 30s).value_or("<no reply>");
  }
  std::string log() const { return read_text(dir + "/vesk_service.log"); }
  bool logged(const std::string& piece, std::chrono::milliseconds within = 3s) const {
    return wait_until([&] { return log().find(piece) != std::string::npos; }, within);
  }
  int exec(const std::string& cmd, std::string* out = nullptr) const {
    std::string o;
    int rc = run_program({"ip", "netns", "exec", ns->name(), "sh", "-c", cmd}, &o);
    if (out) *out = o;
    return rc;
  }
};

// What the exit shows of its own networking: rules, every route table, nft tables.
std::string networking(const Netns& ns) {
  const std::string n = ns.name();
  return sh_out("ip -n " + n + " -4 rule; ip -n " + n + " -6 rule; ip -n " + n + " -4 route show table all; ip -n " +
                n + " -6 route show table all | grep -v '^fe80\\|^local fe80\\|^multicast'; ip netns exec " + n +
                " nft list tables; ip -n " + n + " -o link | grep -c tvx");
}

bool listening(const Netns& ns, const std::string& addr, int port, bool udp = false) {
  return wait_until(
      [&] {
        return !sh_out("ip netns exec " + ns.name() + " ss -Hln" + (udp ? "u" : "t") + " src " + addr +
                       " sport = :" + std::to_string(port))
                    .empty();
      },
      10s);
}

class ExitConsume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    for (const char* t : {"python3", "curl", "iperf3", "dnsmasq", "dig", "nft", "tshark", "sha256sum"})
      if (run_program({"sh", "-c", std::string("command -v ") + t}) != 0) GTEST_SKIP() << "needs " << t;
    net_ = std::make_unique<Netns>("tvxi");
    consumer_.ns = std::make_unique<Netns>("tvxc");
    exit_.ns = std::make_unique<Netns>("tvxe");
    consumer_.dir = dir_.path() + "/consumer";
    exit_.dir = dir_.path() + "/exit";
    const std::string c = consumer_.ns->name(), e = exit_.ns->name(), i = net_->name();
    must(run_program({"sh", "-c",
                      "set -e; ip -n " + c + " link add c0 type veth peer name i0 netns " + i + "; ip -n " + e +
                          " link add e0 type veth peer name i1 netns " + i + "; ip -n " + c +
                          " addr add 198.18.81.2/24 dev c0; ip -n " + i + " addr add 198.18.81.1/24 dev i0; ip -n " +
                          e + " addr add 198.18.82.2/24 dev e0; ip -n " + i + " addr add 198.18.82.1/24 dev i1; " +
                          "for l in " + c + ":c0 " + i + ":i0 " + i + ":i1 " + e +
                          ":e0; do ip -n ${l%:*} link set ${l#*:} up; done; ip -n " + c +
                          " route add default via 198.18.81.1; ip -n " + e +
                          " route add default via 198.18.82.1; ip netns exec " + i +
                          " sysctl -q -w net.ipv4.ip_forward=1; ip -n " + i + " addr add " + kWeb + "/32 dev lo; ip -n " +
                          i + " addr add " + kDns + "/32 dev lo"}),
         "namespaces");
    std::filesystem::create_directories(dir_.path() + "/www");
    ASSERT_EQ(run_program({"sh", "-c", "head -c 4000000 /dev/urandom > " + dir_.path() + "/www/blob"}), 0);
    web_ = Child::start({"python3", "-m", "http.server", "8080", "--bind", kWeb, "--directory", dir_.path() + "/www"}, {},
                        dir_.path() + "/web.log", net_.get());
    iperf_ = Child::start({"iperf3", "-s", "-B", kWeb}, {}, dir_.path() + "/iperf.log", net_.get());
    dns_ = Child::start({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         std::string("--listen-address=") + kDns, std::string("--address=/example.com/") + kDnsAnswer,
                         "--pid-file="},
                        {}, dir_.path() + "/dns.log", net_.get());
    // What stands for the exit's share server on every address of the exit.
    share_ = Child::start({"python3", "-m", "http.server", "9800", "--directory", dir_.path() + "/www"}, {},
                          dir_.path() + "/share.log", exit_.ns.get());
    ASSERT_TRUE(listening(*net_, kWeb, 8080));
    ASSERT_TRUE(listening(*net_, kWeb, 5201));
    ASSERT_TRUE(listening(*net_, kDns, 53, true));
    ASSERT_TRUE(listening(*exit_.ns, "0.0.0.0", 9800));

    consumer_.start();
    exit_.start();
    ASSERT_EQ(consumer_.call(start_tunnel(kConsumerVid)), R"({"ok":true,"address":"100.64.16.117"})");
    ASSERT_EQ(exit_.call(start_tunnel(kExitVid)), R"({"ok":true,"address":"100.64.16.118"})");
    Info ci = info(consumer_), ei = info(exit_);
    ASSERT_EQ(consumer_.call(set_peers(kExitVid, ei, "100.64.16.118", std::string(kExitUnderlay))), R"({"ok":true})");
    ASSERT_EQ(exit_.call(set_peers(kConsumerVid, ci, kConsumerOverlay, std::string(kConsumerUnderlay))),
              R"({"ok":true})");
    ASSERT_EQ(consumer_.exec("ping -c 2 -i 0.2 -W 3 100.64.16.118"), 0) << consumer_.log();
    exit_before_ = networking(*exit_.ns);

    ASSERT_EQ(exit_.call(R"({"cmd":"set_exit_gateway","enabled":true})"), R"({"ok":true})");
    ASSERT_TRUE(exit_.logged("usernat: started")) << exit_.log();
    ASSERT_EQ(consumer_.call(R"({"cmd":"set_vpn_consume","exit_virtual_id":4214})"), R"({"ok":true})")
        << consumer_.log();
    ASSERT_TRUE(consumer_.logged("data_plane: vpn consume mode ON via vid 4214 (endpoint 198.18.82.2)"));
  }
  void TearDown() override {
    for (Service* s : {&consumer_, &exit_})
      if (s->ns) s->stop();
    for (Child* ch : {&web_, &iperf_, &dns_, &share_}) {
      ch->signal(SIGKILL);
      ch->wait(5s);
    }
  }

  struct Info {
    std::string key;
    uint64_t port = 0;
  };
  static std::string start_tunnel(uint32_t vid) {
    return R"({"cmd":"start_tunnel","virtual_id":)" + std::to_string(vid) + R"(,"wintun_dll_path":"w"})";
  }
  static Info info(const Service& s) {
    json::Value v;
    Info r;
    if (json::parse(s.call(R"({"cmd":"get_wg_info"})"), v) || !v.find("udp_port")) return r;
    r.key = v.find("wg_public_key")->as_string();
    r.port = v.find("udp_port")->as_unsigned();
    return r;
  }
  static std::string set_peers(uint32_t vid, const Info& peer, const std::string& ipv4, const std::string& underlay) {
    return R"({"cmd":"set_peers","peers":[{"virtual_id":)" + std::to_string(vid) + R"(,"wg_public_key":")" +
           peer.key + R"(","endpoints":[")" + underlay + ":" + std::to_string(peer.port) + R"("],"ipv4":")" + ipv4 +
           R"(","my_source_ipv4":"","live":true}]})";
  }
  // Whether the consumer's split default routes into the adapter are in place.
  bool consume_routes() const {
    auto routes = ns_routes(*consumer_.ns);
    return !find_route(routes, "0.0.0.0/1").is_null() && !find_route(routes, "128.0.0.0/1").is_null();
  }
  // The address the web server saw for the last request.
  std::string last_web_client() const {
    std::string log = read_text(dir_.path() + "/web.log"), last;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("GET ") != std::string::npos) last = line.substr(0, line.find(' '));
    return last;
  }
  std::string fetch_sha() const {
    std::string out;
    consumer_.exec(std::string("curl -sS --max-time 20 http://") + kWeb + ":8080/blob | sha256sum", &out);
    return out.substr(0, 64);
  }
  std::string blob_sha() const { return sh_out("sha256sum < " + dir_.path() + "/www/blob").substr(0, 64); }

  TempDir dir_;
  std::unique_ptr<Netns> net_;
  Service consumer_, exit_;
  Child web_, iperf_, dns_, share_;
  std::string exit_before_;
};

TEST_F(ExitConsume, InternetTrafficLeavesThroughTheExit) {
  // Routes of consume mode: split defaults into the adapter, the exit's endpoint pinned to the
  // underlay gateway.
  EXPECT_TRUE(consume_routes());
  EXPECT_FALSE(find_route(ns_routes(*consumer_.ns), kExitUnderlay).is_null());

  // A download arrives whole, under the exit's address.
  EXPECT_EQ(fetch_sha(), blob_sha());
  EXPECT_EQ(last_web_client(), kExitUnderlay);
  EXPECT_TRUE(exit_.logged(std::string("usernat: TCP flow ") + kConsumerOverlay + ":")) << exit_.log();

  // TCP upload and UDP through iperf3.
  std::string out;
  EXPECT_EQ(consumer_.exec(std::string("iperf3 -t 1 -c ") + kWeb, &out), 0) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  EXPECT_EQ(consumer_.exec(std::string("iperf3 -t 1 -u -b 20M -l 1200 -c ") + kWeb, &out), 0) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;

  // DNS: the answer comes back, and the internet side sees the EDNS size clamped to 1220.
  const std::string cap = dir_.path() + "/tshark.txt";
  Child tshark = Child::start({"tshark", "-l", "-n", "-i", "i1", "-f", "udp dst port 53",
                               "-Y", "dns.qry.name == \"edns.example.com\"", "-T", "fields", "-e",
                               "dns.rr.udp_payload_size", "-e", "ip.src"},
                              {}, cap, net_.get());
  ASSERT_TRUE(wait_until([&] { return read_text(cap).find("Capturing on") != std::string::npos; }, 10s))
      << read_text(cap);
  EXPECT_EQ(consumer_.exec(std::string("dig +short +tries=1 +time=3 +bufsize=4096 @") + kDns + " edns.example.com", &out),
            0);
  EXPECT_EQ(out, std::string(kDnsAnswer) + "\n");
  EXPECT_TRUE(wait_until([&] { return read_text(cap).find(std::string("\t") + kExitUnderlay) != std::string::npos; }, 5s));
  tshark.signal(SIGINT);
  tshark.wait(5s);
  EXPECT_NE(read_text(cap).find(std::string("\n1220\t") + kExitUnderlay), std::string::npos) << read_text(cap);

  // Put into the consumer's adapter, a SYN to an internet host is answered through the exit;
  // one to the exit's IPC on loopback or to its share port is not.
  const std::string script = dir_.path() + "/syn.py";
  std::ofstream(script) << kSynProbe;
  consumer_.exec("python3 " + script + " " + kConsumerOverlay + " Torvane " + kWeb + ":8080 127.0.0.1:17900 " +
                     kExitUnderlay + ":9800",
                 &out);
  EXPECT_EQ(out, "synack none none\n");
  EXPECT_EQ(exit_.log().find(std::string("-> 127.0.0.1:17900")), std::string::npos);
  EXPECT_EQ(exit_.log().find(std::string("-> ") + kExitUnderlay + ":9800"), std::string::npos);

  // Off again: the exit's own networking is as it was before the gateway came on.
  ASSERT_EQ(consumer_.call(R"({"cmd":"set_vpn_consume"})"), R"({"ok":true})");
  EXPECT_FALSE(consume_routes());
  ASSERT_EQ(exit_.call(R"({"cmd":"set_exit_gateway","enabled":false})"), R"({"ok":true})");
  ASSERT_TRUE(exit_.logged("usernat: stopped", 5s)) << exit_.log();
  // The two SYNs did reach the NAT, which refused them.
  const std::string log = exit_.log();
  const size_t at = log.find(" refused)", log.find("usernat: stopped ("));
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GE(std::stoi(log.substr(log.rfind(' ', at - 1) + 1)), 2) << log.substr(log.find("usernat: stopped ("));
  EXPECT_TRUE(wait_until([&] { return networking(*exit_.ns) == exit_before_; }, 5s))
      << networking(*exit_.ns) << "\n---- before\n" << exit_before_;
}

// The exit stops serving: the consumer's watchdog takes its routes down after two failed
// probes, and its own default route carries its internet traffic again.
TEST_F(ExitConsume, WatchdogTakesTheRoutesBackWhenTheExitStops) {
  ASSERT_EQ(fetch_sha(), blob_sha());
  ASSERT_EQ(last_web_client(), kExitUnderlay);
  ASSERT_EQ(exit_.call(R"({"cmd":"set_exit_gateway","enabled":false})"), R"({"ok":true})");
  ASSERT_TRUE(exit_.logged("usernat: stopped", 5s)) << exit_.log();
  EXPECT_TRUE(consumer_.logged("data_plane: vpn exit stopped relaying — tearing down routes (watchdog)", 15s))
      << consumer_.log();
  EXPECT_TRUE(consumer_.logged("net_config: vpn consume routes + DNS removed"));
  EXPECT_FALSE(consume_routes());
  EXPECT_TRUE(find_route(ns_routes(*consumer_.ns), kExitUnderlay).is_null());
  EXPECT_NE(consumer_.call(R"({"cmd":"get_status"})").find(R"("vpn_consume_vid":null)"), std::string::npos)
      << consumer_.call(R"({"cmd":"get_status"})");
  EXPECT_EQ(fetch_sha(), blob_sha());
  EXPECT_EQ(last_web_client(), kConsumerUnderlay);
}

}  // namespace
