// VPN consume through an exit gateway, end to end: two torvane_service processes (a consumer
// and an exit) peered over WireGuard through IPC, and an "internet" namespace that routes
// between them and serves HTTP, iperf3 and DNS on documentation addresses. The consumer's
// internet traffic leaves under the exit's address; the exit's own services are not reachable
// through its NAT; the exit's networking is the same after the gateway has been on and off;
// and when the exit stops serving, the consumer's watchdog takes its routes back.
#include <gtest/gtest.h>

#include "support/exit_consume_rig.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Puts one TCP SYN from `src` to each dst:port into the consumer's adapter, as if an
// application had sent them, and prints for each what came back on the adapter within 10 s:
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
end=time.time()+10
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

using ExitConsume = ExitConsumeRig;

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
  Child tshark = Child::start({"tshark", "-l", "-n", "-i", "i1", "-f", "udp dst port 53", "-Y",
                               "dns.qry.name == \"edns.example.com\"", "-T", "fields", "-e", "dns.rr.udp_payload_size",
                               "-e", "ip.src"},
                              {}, cap, net_.get());
  ASSERT_TRUE(wait_until([&] { return read_text(cap).find("Capturing on") != std::string::npos; }, 30s))
      << read_text(cap);
  // The capture can lag behind its "Capturing on" line on a loaded machine: ask again until a
  // query has been seen.
  const auto seen = [&] { return read_text(cap).find(std::string("\t") + kExitUnderlay) != std::string::npos; };
  EXPECT_EQ(consumer_.exec(std::string("dig +short +tries=2 +time=3 +bufsize=4096 @") + kDns + " edns.example.com",
                           &out),
            0);
  EXPECT_EQ(out, std::string(kDnsAnswer) + "\n");
  for (int i = 0; i < 6 && !wait_until(seen, 5s); ++i)
    consumer_.exec(std::string("dig +short +tries=1 +time=3 +bufsize=4096 @") + kDns + " edns.example.com", &out);
  EXPECT_TRUE(seen()) << read_text(cap);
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
  ASSERT_TRUE(exit_.logged("usernat: stopped")) << exit_.log();
  // The two SYNs did reach the NAT, which refused them.
  const std::string log = exit_.log();
  const size_t at = log.find(" refused)", log.find("usernat: stopped ("));
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GE(std::stoi(log.substr(log.rfind(' ', at - 1) + 1)), 2) << log.substr(log.find("usernat: stopped ("));
  EXPECT_TRUE(wait_until([&] { return networking(*exit_.ns) == exit_before_; }, 60s))
      << networking(*exit_.ns) << "\n---- before\n"
      << exit_before_;
}

// The exit stops serving: the consumer's watchdog takes its routes down after two failed
// probes, and its own default route carries its internet traffic again.
TEST_F(ExitConsume, WatchdogTakesTheRoutesBackWhenTheExitStops) {
  ASSERT_EQ(fetch_sha(), blob_sha());
  ASSERT_EQ(last_web_client(), kExitUnderlay);
  ASSERT_EQ(exit_.call(R"({"cmd":"set_exit_gateway","enabled":false})"), R"({"ok":true})");
  ASSERT_TRUE(exit_.logged("usernat: stopped")) << exit_.log();
  EXPECT_TRUE(consumer_.logged("data_plane: vpn exit stopped relaying — tearing down routes (watchdog)"))
      << consumer_.log();
  EXPECT_TRUE(consumer_.logged("net_config: vpn consume routes + DNS removed"));
  EXPECT_FALSE(consume_routes());
  EXPECT_TRUE(find_route(ns_routes(*consumer_.ns), kExitUnderlay).is_null());
  EXPECT_NE(consumer_.call(R"({"cmd":"get_status"})").find(R"("vpn_consume_vid":null)"), std::string::npos)
      << consumer_.call(R"({"cmd":"get_status"})");
  EXPECT_EQ(fetch_sha(), blob_sha());
  EXPECT_EQ(last_web_client(), kConsumerUnderlay);
}

using ExitNatHostile = ExitConsumeRig;

// A web server on the exit's own LAN (192.168.83.10 behind the exit): the owner's device
// reaches it through the exit; the same device as a guest of another account with the exit
// capability reaches the internet but not the LAN, and the exit logs the refusal. The LAN's link
// coming up is a network change of the exit, which re-handshakes with its peers: the consumer's
// traffic (and its watchdog's probes) must keep flowing through it.
TEST_F(ExitNatHostile, ExitLanIsForTheOwnersDevicesOnly) {
  Netns lan("tvql");
  const std::string e = exit_.ns->name(), l = lan.name();
  must(run_program({"sh", "-c",
                    "set -e; ip -n " + e + " link add l0 type veth peer name l1 netns " + l + "; ip -n " + e +
                        " addr add 192.168.83.1/24 dev l0; ip -n " + l + " addr add 192.168.83.10/24 dev l1; ip -n " +
                        e + " link set l0 up; ip -n " + l + " link set l1 up; ip -n " + l +
                        " route add default via 192.168.83.1"}),
       "lan");
  Child page = Child::start(http_file_server("192.168.83.10", 8080, dir_.path() + "/www"), {}, dir_.path() + "/lan.log",
                            &lan);
  ASSERT_TRUE(listening(lan, "192.168.83.10", 8080));
  ASSERT_TRUE(exit_.logged("data_plane: network changed — re-racing peers + forcing STUN/NAT refresh")) << exit_.log();
  const auto lan_page = [](int seconds) {
    return "curl -s -m " + std::to_string(seconds) + " -o /dev/null -w %{http_code} http://192.168.83.10:8080/blob";
  };
  // The first flows through a fresh exit can take a moment (handshake, the NAT's first rules).
  std::string out;
  EXPECT_TRUE(wait_until(
      [&] {
        consumer_.exec(lan_page(10), &out);
        return out == "200";
      },
      120s))
      << out << exit_.log() << "\n---- consumer\n"
      << consumer_.log();

  // The consumer becomes a guest of the exit, granted the exit.
  Info ci = info(consumer_);
  ASSERT_EQ(exit_.call(R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.16.200","capabilities":2}]})"),
            R"({"ok":true})");
  std::string guest = set_peers(kConsumerVid, ci, kConsumerOverlay, std::string(kConsumerUnderlay));
  guest.replace(guest.find(R"("my_source_ipv4":"")"), 19, R"("my_source_ipv4":"100.64.16.200")");
  ASSERT_EQ(exit_.call(guest), R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return fetch_sha() == blob_sha(); }, 120s)) << exit_.log();
  EXPECT_EQ(last_web_client(), kExitUnderlay) << consumer_.log();
  // Refused without an answer: the request runs into its time limit.
  consumer_.exec(lan_page(3), &out);
  EXPECT_EQ(out, "000");
  EXPECT_TRUE(exit_.logged("guest_filter: 차단 — 게스트 100.64.16.200 → 포트 0 (출구의 사설 네트워크;")) << exit_.log();
  page.signal(SIGKILL);
  page.wait(5s);
}

}  // namespace
