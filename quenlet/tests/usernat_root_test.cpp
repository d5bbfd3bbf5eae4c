// The exit NAT for real: a consumer namespace whose internet route is a TUN device pumped into
// the NAT (and the NAT's replies written back into it), the NAT in an exit namespace, and an
// "internet" namespace on documentation addresses with an HTTP server, iperf3, dnsmasq and a
// UDP echo. Checks the flows both ways, the DNS payload clamp, the refused destinations and
// that the exit's own networking is the same after the NAT has gone.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/testing/child_process.h"
#include "quenlet/src/usernat/usernat_flow_threads.h"
#include "quenlet/src/wireguard/exit/exit_gateway.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> netns_argv(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

constexpr const char* kWeb = "198.51.100.10";
constexpr const char* kDns = "198.51.100.53";
constexpr const char* kEcho = "198.51.100.54";

// What the exit namespace shows of its own networking (rules, every route table, nft tables).
std::string exit_networking(const std::string& ns) {
  std::string a, b, c, d;
  shell("ip -n " + ns + " -4 rule; ip -n " + ns + " -6 rule", &a);
  shell("ip -n " + ns + " -4 route show table all; ip -n " + ns + " -6 route show table all | grep -v fe80", &b);
  shell("ip netns exec " + ns + " nft list tables", &c);
  shell("ip -n " + ns + " -o link | grep -c tvx", &d);
  return a + b + c + "tvx links: " + d;
}

std::string joined(LogLines& l) {
  std::string s;
  for (const auto& x : l.snapshot()) s += x + "\n";
  return s;
}

class NatRig {
 public:
  NatRig() : ns_("nat") {
    consumer_ = ns_.prefix() + "c";
    dir_ = "/tmp/tvnat" + std::to_string(::getpid()) + "d";
    shell("ip netns add " + consumer_ + " && ip -n " + consumer_ + " link set lo up");
    // Internet: the web, DNS and echo addresses on its loopback; the exit routes to them.
    for (const char* a : {kWeb, kDns, kEcho}) shell("ip -n " + ns_.b() + " addr add " + a + "/32 dev lo");
    shell("ip -n " + ns_.a() + " route add 198.51.100.0/24 via " + NetnsPair::kUnderlayB);
    tun_ = open_test_tun(consumer_, ns_.prefix() + "ct", "100.64.0.7/32", "0.0.0.0/1");
    shell("ip -n " + consumer_ + " route add 128.0.0.0/1 dev " + ns_.prefix() + "ct && ip -n " + consumer_ +
          " link set " + ns_.prefix() + "ct mtu 1280");
    shell("mkdir -p " + dir_ + " && head -c 4000000 /dev/urandom > " + dir_ + "/blob");
    before_ = exit_networking(ns_.a());
  }
  ~NatRig() {
    stop_nat();
    if (tun_ >= 0) ::close(tun_);
    shell("ip netns del " + consumer_);
    shell("rm -rf " + dir_);
  }

  void start_nat(usernat::UsernatSettings settings = {}) {
    in_netns(ns_.a(), [&] {
      nat_.emplace(spawn_exit_nat_thread([this](usernat::Packet p) { (void)!::write(tun_, p.data(), p.size()); },
                                         log_.sink(), settings));
    });
    // Its start runs ip and nft, which a loaded machine can hold for seconds.
    ASSERT_TRUE(eventually([&] { return log_.has("usernat: started"); }, 120s))
        << "the NAT did not start within 120 s\n"
        << joined(log_);
    ASSERT_TRUE(log_.has("usernat: started; TCP stack on tvx")) << joined(log_);
    pump_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!pump_stop_) {
        pollfd p{tun_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(tun_, buf.data(), buf.size());
        if (n > 0) usernat::forward_packet_to_channel(nat_->sender, usernat::Packet(buf.begin(), buf.begin() + n));
      }
    });
  }
  void stop_nat() {
    pump_stop_ = true;
    if (pump_.joinable()) pump_.join();
    nat_.reset();
  }

  int in_consumer(const std::string& cmd, std::string* out = nullptr) const {
    return shell("ip netns exec " + consumer_ + " " + cmd, out);
  }
  const NetnsPair& ns() const { return ns_; }
  const std::string& dir() const { return dir_; }
  const std::string& before() const { return before_; }
  LogLines& log() { return log_; }
  std::optional<usernat::UsernatHandle>& nat() { return nat_; }

 private:
  NetnsPair ns_;
  std::string consumer_, dir_, before_;
  int tun_ = -1;
  LogLines log_;
  std::optional<usernat::UsernatHandle> nat_;
  std::thread pump_;
  std::atomic<bool> pump_stop_{false};
};

// Waits until a TCP listener on addr:port exists in namespace `ns`.
bool listening(const std::string& ns, const std::string& addr, int port, bool udp = false) {
  return eventually(
      [&] {
        std::string o;
        shell("ip netns exec " + ns + " ss -Hln" + (udp ? "u" : "t") + " src " + addr +
                  " sport = :" + std::to_string(port),
              &o);
        return !o.empty();
      },
      120s);
}

class UsernatRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"python3", "curl", "iperf3", "dnsmasq", "dig", "nft", "sha256sum"})
      if (!can_make_namespaces() || !have_program(t)) GTEST_SKIP() << "needs root and " << t;
  }
};

TEST_F(UsernatRoot, TcpUdpAndDnsLeaveUnderTheExitAddress) {
  NatRig rig;
  const auto& ns = rig.ns();
  Child web(netns_argv(ns.b(), testkit::http_file_server(kWeb, 8080, rig.dir())), {}, rig.dir() + "/web.log");
  Child iperf({"ip", "netns", "exec", ns.b(), "iperf3", "-s", "-B", kWeb});
  Child dns({"ip", "netns", "exec", ns.b(), "dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
             std::string("--listen-address=") + kDns, "--address=/example.com/203.0.113.80", "--pid-file="},
            {}, rig.dir() + "/dns.log");
  // Echoes each datagram back as it arrived on the internet side.
  Child echo({"ip", "netns", "exec", ns.b(), "python3", "-c",
              std::string("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('") + kEcho +
                  "',53))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"});
  ASSERT_TRUE(listening(ns.b(), kWeb, 8080));
  ASSERT_TRUE(listening(ns.b(), kWeb, 5201));
  ASSERT_TRUE(listening(ns.b(), kDns, 53, true)) << [&] {
    std::string o;
    shell("cat " + rig.dir() + "/dns.log", &o);
    return o;
  }();
  ASSERT_TRUE(listening(ns.b(), kEcho, 53, true));
  rig.start_nat();

  // A 4 MB download arrives whole, and the server saw the exit's address.
  std::string got, want;
  ASSERT_EQ(rig.in_consumer(std::string("sh -c 'curl -sS --max-time 120 http://") + kWeb + ":8080/blob | sha256sum'",
                            &got),
            0);
  shell("sha256sum < " + rig.dir() + "/blob", &want);
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64));
  std::ifstream wl(rig.dir() + "/web.log");
  std::string web_log((std::istreambuf_iterator<char>(wl)), {});
  EXPECT_NE(web_log.find(std::string(NetnsPair::kUnderlayA) + " - -"), std::string::npos) << web_log;
  EXPECT_TRUE(rig.log().has(std::string("usernat: TCP flow 100.64.0.7:")));

  // An upload arrives whole too, written in pieces of every size, and the consumer's FIN
  // reaches the server only after the last byte.
  Child sink({"ip", "netns", "exec", ns.b(), "python3", "-c",
              std::string("import socket,hashlib\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
                          "socket.SO_REUSEADDR,1)\ns.bind(('") +
                  kWeb +
                  "',9100))\ns.listen(1)\nc,_=s.accept()\nh=hashlib.sha256()\nwhile True:\n d=c.recv(1<<20)\n"
                  " if not d: break\n h.update(d)\nc.sendall(h.hexdigest().encode())\nc.close()\n"});
  ASSERT_TRUE(listening(ns.b(), kWeb, 9100));
  const std::string upload =
      "import socket\nd=open('" + rig.dir() + "/blob','rb').read()*3\ns=socket.create_connection(('" + kWeb +
      "',9100),60)\ni=k=0\nsizes=[100,20000,300000,7,70000]\nwhile i<len(d):\n n=sizes[k%5];k+=1\n"
      " s.sendall(d[i:i+n]);i+=n\ns.shutdown(socket.SHUT_WR)\ns.settimeout(120)\nprint(s.makefile().read())\n";
  ASSERT_EQ(rig.in_consumer("python3 -c \"" + upload + "\"", &got), 0) << got;
  shell("sh -c 'cat " + rig.dir() + "/blob " + rig.dir() + "/blob " + rig.dir() + "/blob | sha256sum'", &want);
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64));

  // An upload in the other direction and UDP both run.
  std::string out;
  EXPECT_EQ(rig.in_consumer(std::string("iperf3 -t 1 -c ") + kWeb, &out), 0) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  EXPECT_EQ(rig.in_consumer(std::string("iperf3 -t 1 -u -b 20M -l 1200 -c ") + kWeb, &out), 0) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;

  // DNS through the exit answers, and a query advertising 4096 bytes arrives with 1220.
  EXPECT_EQ(rig.in_consumer(std::string("dig +short +tries=3 +time=5 +bufsize=4096 @") + kDns + " example.com", &out),
            0);
  EXPECT_EQ(out, "203.0.113.80\n");
  const std::string py =
      "import socket,struct\n"
      "q=bytes.fromhex('123401000001000000000001076578616d706c6503636f6d0000010001')+"
      "bytes.fromhex('0000291000000000000000')\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(30)\n"
      "s.sendto(q,('" +
      std::string(kEcho) +
      "',53));d=s.recv(2048)\n"
      "print(struct.unpack('>H',d[len(d)-8:len(d)-6])[0])\n";
  ASSERT_EQ(rig.in_consumer("python3 -c \"" + py + "\"", &out), 0) << out;
  EXPECT_EQ(out, "1220\n");
  EXPECT_TRUE(rig.log().has(std::string("usernat: UDP flow 100.64.0.7:")));

  rig.stop_nat();
  ASSERT_TRUE(eventually([&] { return rig.log().has("usernat: stopped"); }, 60s)) << joined(rig.log());
  ASSERT_TRUE(eventually([&] { return exit_nat_threads_running() == 0; }, 120s))
      << "the NAT thread did not end within 120 s\n"
      << joined(rig.log());
  EXPECT_EQ(exit_networking(ns.a()), rig.before());
}

TEST_F(UsernatRoot, ExitOwnAddressesLoopbackAndOverlayAreRefused) {
  NatRig rig;
  const auto& ns = rig.ns();
  // Services of the exit itself: on its underlay address and on loopback.
  Child own(netns_argv(ns.a(), testkit::http_file_server(NetnsPair::kUnderlayA, 9800, rig.dir())));
  Child lo(netns_argv(ns.a(), testkit::http_file_server("127.0.0.1", 17900, rig.dir())));
  ASSERT_TRUE(listening(ns.a(), NetnsPair::kUnderlayA, 9800));
  ASSERT_TRUE(listening(ns.a(), "127.0.0.1", 17900));
  rig.start_nat();
  std::string out;
  EXPECT_NE(rig.in_consumer(std::string("curl -sS --max-time 2 http://") + NetnsPair::kUnderlayA + ":9800/", &out), 0)
      << out;
  // Loopback, the overlay and link-local never reach the consumer's route, so they are put to
  // the NAT directly, as a peer could.
  for (const char* dst : {"127.0.0.1", "100.64.0.1", "169.254.1.1", "0.0.0.1", "224.0.0.9"}) {
    // SYN from 100.64.0.7:40000 to dst:17900.
    std::vector<uint8_t> syn = {0x45, 0,    0,    40,   0, 0, 0x40, 0, 64, 6, 0, 0, 100,  64,   0,    7,    0, 0, 0, 0,
                                0x9c, 0x40, 0x45, 0xEC, 0, 0, 0,    1, 0,  0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
    auto d = parse_ipv4(dst);
    std::copy(d->octets.begin(), d->octets.end(), syn.begin() + 16);
    usernat::forward_packet_to_channel(rig.nat()->sender, syn);
  }
  // The NAT takes its packets in their order: once a flow to the internet that comes after them
  // through the consumer's route is opened, everything above has been seen.
  rig.in_consumer(std::string("curl -sS --max-time 2 http://") + kWeb + ":8080/", &out);
  ASSERT_TRUE(eventually([&] { return rig.log().has(std::string("-> ") + kWeb + ":8080"); }, 60s))
      << "no flow to " << kWeb << ":8080 within 60 s\n"
      << joined(rig.log());
  EXPECT_FALSE(rig.log().has("usernat: TCP flow 100.64.0.7:40000")) << joined(rig.log());
  EXPECT_FALSE(rig.log().has(std::string("-> ") + NetnsPair::kUnderlayA + ":9800")) << joined(rig.log());
}

size_t count_nat_lines(LogLines& l, const std::string& part) {
  size_t n = 0;
  for (const auto& x : l.snapshot()) n += x.find(part) != std::string::npos;
  return n;
}

size_t nat_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

using ExitNatHostile = UsernatRoot;

// SYNs to a host that never answers, from a peer that never completes its side either: each
// flow is retired at its deadline and its connect abandoned at once, so the NAT's threads and
// descriptors come back (not after the kernel's SYN retries), while a download is served
// through the same NAT during the flood.
TEST_F(ExitNatHostile, UnansweredConnectsEndWithTheirFlows) {
  NatRig rig;
  const auto& ns = rig.ns();
  const std::string nft = "ip netns exec " + ns.b() + " nft ";
  ASSERT_EQ(shell(nft + "add table inet bh"), 0);
  ASSERT_EQ(shell(nft + "'add chain inet bh pre { type filter hook prerouting priority -300; }'"), 0);
  ASSERT_EQ(shell(nft + "add rule inet bh pre ip daddr 198.51.100.99 drop"), 0);
  Child web(netns_argv(ns.b(), testkit::http_file_server(kWeb, 8080, rig.dir())), {}, rig.dir() + "/web.log");
  ASSERT_TRUE(listening(ns.b(), kWeb, 8080));
  const size_t threads_before = nat_entries("/proc/self/task"), fds_before = nat_entries("/proc/self/fd");
  usernat::UsernatSettings settings;
  settings.tcp_open_deadline = 1s;
  settings.housekeeping = 200ms;
  rig.start_nat(settings);
  // Bare SYNs (no checksum: the stack never takes them) to the silent host, 200 ports.
  constexpr int kFlood = 200;
  const std::string flood =
      "python3 -c \"import socket,struct\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_TCP)\n"
      "for p in range(20000,20000+" +
      std::to_string(kFlood) +
      "):\n"
      " s.sendto(struct.pack('!HHIIBBHHH',p,80,1,0,5<<4,2,65535,0,0),('198.51.100.99',0))\"";
  ASSERT_EQ(rig.in_consumer(flood), 0);
  ASSERT_TRUE(eventually([&] { return count_nat_lines(rig.log(), "usernat: TCP flow 100.64.0.7:") >= kFlood; }, 120s))
      << "fewer than " << kFlood << " flows opened within 120 s\n"
      << joined(rig.log());
  std::string out;
  EXPECT_EQ(rig.in_consumer(std::string("curl -s -m 120 -o /dev/null -w %{http_code} http://") + kWeb + ":8080/blob",
                            &out),
            0);
  EXPECT_EQ(out, "200");
  // Retired within a second or so; their threads end at once (at most the idle flow threads
  // stay, without descriptors).
  EXPECT_TRUE(eventually([&] { return nat_entries("/proc/self/fd") <= fds_before + 16; }, 60s))
      << nat_entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(eventually(
      [&] { return nat_entries("/proc/self/task") <= threads_before + 4 + usernat::FlowThreads::kMaxIdle; }, 60s))
      << nat_entries("/proc/self/task") << " threads, " << threads_before << " before";
  rig.stop_nat();
  // Every flow thread ended within the NAT's 2 s for them. (The NAT's own thread, and its pump,
  // wait 3 s for the teardown's nft and ip, which a loaded machine can hold longer.)
  for (const auto& l : rig.log().snapshot()) {
    if (size_t at = l.find("still running after "); at != std::string::npos) {
      EXPECT_GE(std::stoi(l.substr(at + 20)), 3000) << "a flow thread was let go: " << l << "\n" << joined(rig.log());
    }
  }
  EXPECT_TRUE(eventually([&] { return nat_entries("/proc/self/task") <= threads_before + 1; }, 60s))
      << nat_entries("/proc/self/task") << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace torvane::quenlet::testing
