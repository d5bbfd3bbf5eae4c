/*
 * Builds a small routed network and the whole path from consumer to exit for tests derived from
 * ExitConsumeRig, which then probe it with the fixture's helpers. SetUp works from the bottom up:
 * namespaces and links, helper servers, both services, tunnels, an exchange of keys and ports, and
 * at last the gateway and the consume mode. Service wraps one process with its folder, log and IPC
 * calls. The files and logs the helper servers use in dir_ feed fetch_sha(), blob_sha() and
 * last_web_client().
 */
#pragma once
// Test support (header only): a consumer and an exit, each a torvane_service in a namespace of
// its own, peered over WireGuard through IPC, and an "internet" namespace between them that
// routes and serves HTTP, iperf3 and DNS on documentation addresses. After SetUp the exit's
// gateway is on and the consumer's VPN consume goes through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/testing/checkout.h"
#include "common/json_reader.h"
#include "proc_harness.h"
#include "tvn_netns.h"

namespace torvane::testing {

using namespace std::chrono_literals;

inline const std::string kServiceBinary = torvane::testkit::binary_dir() + "/service/torvane_service";

inline constexpr const char* kWeb = "198.51.100.10";
inline constexpr const char* kDns = "198.51.100.53";
inline constexpr const char* kDnsAnswer = "203.0.113.80";
// Underlay: consumer c0 198.18.81.2 - i0 198.18.81.1 (internet) i1 198.18.82.1 - e0 198.18.82.2 exit.
inline constexpr const char* kConsumerUnderlay = "198.18.81.2";
inline constexpr const char* kExitUnderlay = "198.18.82.2";
// The last two bytes of each address spell the id: 4213 = 16 * 256 + 117, hence 100.64.16.117.
inline constexpr uint32_t kConsumerVid = 4213, kExitVid = 4214;  // 100.64.16.117 and 100.64.16.118
inline constexpr const char* kConsumerOverlay = "100.64.16.117";

// Trailing newlines and spaces are cut, so a command that prints nothing gives an empty string,
// which listening() tests for.
inline std::string sh_out(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  int r = run_program({"sh", "-c", cmd}, &out);
  if (rc) *rc = r;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One torvane_service in its own namespace, folder and IPC port.
struct Service {
  std::unique_ptr<Netns> ns;
  std::string dir;
  Child child;
  std::string nofile;  // "soft:hard" limits of open files the service starts with ("1024:": soft only)

  void start() {
    std::filesystem::create_directories(dir);
    // Overwriting lets start() run again in the same folder after stop().
    std::filesystem::copy_file(kServiceBinary, dir + "/torvane_service",
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv = {dir + "/torvane_service", "--console"};
    // With "1024:" the command becomes prlimit --nofile=1024: -- dir/torvane_service --console.
    // prlimit then replaces itself with the service, so child still holds the service's pid.
    if (!nofile.empty()) argv.insert(argv.begin(), {"prlimit", "--nofile=" + nofile, "--"});
    child = Child::start(argv,
                         {{"ProgramData", dir + "/pd"},
                          {"TORVANE_STUN_SERVERS", ""},
                          {"TORVANE_PORT_MAPPING", "off"},
                          {"TORVANE_EXIT_PROBE_TARGET", kDns},
                          {"TORVANE_EXIT_WATCHDOG_SECONDS", "2"}},
                         dir + "/out.txt", ns.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, 60s))
        << "the service at " << dir << " took no IPC call within 60 s\n"
        << read_text(dir + "/out.txt");
  }
  void stop() {
    child.signal(SIGKILL);
    child.wait(5s);
  }
  std::string call(const std::string& body) const {
    // A missing reply becomes text that differs from the expected JSON, so comparisons in SetUp
    // fail with a readable value.
    return ipc_call(ns.get(), body, 17900, 30s).value_or("<no reply>");
  }
  std::string log() const { return read_text(dir + "/vesk_service.log"); }
  // Waits for a line; a loaded machine can take long over what precedes it (ip, nft, handshakes).
  bool logged(const std::string& piece, std::chrono::milliseconds within = 60s) const {
    // The whole log is read again on each poll, so a matching line written before this call counts
    // too.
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
inline std::string networking(const Netns& ns) {
  const std::string n = ns.name();
  // Link-local and multicast IPv6 routes are filtered out, and the last line counts the links
  // whose names start with tvx, so a changed count shows up when two snapshots are compared as
  // strings.
  return sh_out("ip -n " + n + " -4 rule; ip -n " + n + " -6 rule; ip -n " + n + " -4 route show table all; ip -n " +
                n + " -6 route show table all | grep -v '^fe80\\|^local fe80\\|^multicast'; ip netns exec " + n +
                " nft list tables; ip -n " + n + " -o link 2>/dev/null | cut -d: -f2 | grep -c '^ *tvx'");
}

inline bool listening(const Netns& ns, const std::string& addr, int port, bool udp = false) {
  return wait_until(
      [&] {
        return !sh_out("ip netns exec " + ns.name() + " ss -Hln" + (udp ? "u" : "t") + " src " + addr +
                       " sport = :" + std::to_string(port))
                    .empty();
      },
      120s);  // python3's servers take long to start on a loaded machine
}

class ExitConsumeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    // The checks come before anything is created, because GTEST_SKIP leaves SetUp at once.
    for (const char* t : {"python3", "curl", "iperf3", "dnsmasq", "dig", "nft", "tshark", "sha256sum"})
      if (run_program({"sh", "-c", std::string("command -v ") + t}) != 0) GTEST_SKIP() << "needs " << t;
    net_ = std::make_unique<Netns>("tvqi");
    consumer_.ns = std::make_unique<Netns>("tvqc");
    exit_.ns = std::make_unique<Netns>("tvqe");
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
                          " sysctl -q -w net.ipv4.ip_forward=1; ip -n " + i + " addr add " + kWeb +
                          "/32 dev lo; ip -n " + i + " addr add " + kDns + "/32 dev lo"}),
         "namespaces");
    std::filesystem::create_directories(dir_.path() + "/www");
    ASSERT_EQ(run_program({"sh", "-c",
                           "head -c " + std::to_string(blob_bytes_) + " /dev/urandom > " + dir_.path() + "/www/blob"}),
              0);
    web_ = Child::start(http_file_server(kWeb, 8080, dir_.path() + "/www"), {}, dir_.path() + "/web.log", net_.get());
    iperf_ = Child::start({"iperf3", "-s", "-B", kWeb}, {}, dir_.path() + "/iperf.log", net_.get());
    // -k keeps dnsmasq in the foreground as the child itself. It has no upstream server and
    // answers example.com and the names below it with kDnsAnswer.
    dns_ = Child::start({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         std::string("--listen-address=") + kDns, std::string("--address=/example.com/") + kDnsAnswer,
                         "--pid-file="},
                        {}, dir_.path() + "/dns.log", net_.get());
    // What stands for the exit's share server on every address of the exit.
    share_ = Child::start({"python3", "-m", "http.server", "9800", "--directory", dir_.path() + "/www"}, {},
                          dir_.path() + "/share.log", exit_.ns.get());
    ASSERT_TRUE(listening(*net_, kWeb, 8080));
    // 5201 is iperf3's default port, as its command above names none.
    ASSERT_TRUE(listening(*net_, kWeb, 5201));
    ASSERT_TRUE(listening(*net_, kDns, 53, true));
    ASSERT_TRUE(listening(*exit_.ns, "0.0.0.0", 9800));

    consumer_.start();
    exit_.start();
    ASSERT_EQ(consumer_.call(start_tunnel(kConsumerVid)), R"({"ok":true,"address":"100.64.16.117"})");
    ASSERT_EQ(exit_.call(start_tunnel(kExitVid)), R"({"ok":true,"address":"100.64.16.118"})");
    // Read once both tunnels are started; each side is then given the other's key and port.
    Info ci = info(consumer_), ei = info(exit_);
    ASSERT_EQ(consumer_.call(set_peers(kExitVid, ei, "100.64.16.118", std::string(kExitUnderlay))), R"({"ok":true})");
    ASSERT_EQ(exit_.call(set_peers(kConsumerVid, ci, kConsumerOverlay, std::string(kConsumerUnderlay))),
              R"({"ok":true})");
    ASSERT_TRUE(wait_until([&] { return consumer_.exec("ping -c 1 -W 5 100.64.16.118") == 0; }, 60s))
        << "no ping answer over the tunnel within 60 s\n"
        << consumer_.log();
    // Taken with the tunnel up and the gateway still off, so the tunnel's own links and routes are
    // part of the baseline.
    exit_before_ = networking(*exit_.ns);

    ASSERT_EQ(exit_.call(R"({"cmd":"set_exit_gateway","enabled":true})"), R"({"ok":true})");
    ASSERT_TRUE(exit_.logged("usernat: started")) << exit_.log();
    // The literal 4214 is kExitVid and must change with it, as must the id and endpoint in the log
    // text below.
    ASSERT_EQ(consumer_.call(R"({"cmd":"set_vpn_consume","exit_virtual_id":4214})"), R"({"ok":true})")
        << consumer_.log();
    ASSERT_TRUE(consumer_.logged("data_plane: vpn consume mode ON via vid 4214 (endpoint 198.18.82.2)"));
  }
  void TearDown() override {
    // ns is null when SetUp skipped before making the namespaces, as TearDown runs even then.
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
    // On a reply that does not parse or lacks udp_port, the result keeps an empty key and port 0.
    if (!json::parse(s.call(R"({"cmd":"get_wg_info"})"), v) || !v.find("udp_port")) return r;
    r.key = v.find("wg_public_key")->as_string();
    r.port = v.find("udp_port")->as_unsigned();
    return r;
  }
  static std::string set_peers(uint32_t vid, const Info& peer, const std::string& ipv4, const std::string& underlay) {
    return R"({"cmd":"set_peers","peers":[{"virtual_id":)" + std::to_string(vid) + R"(,"wg_public_key":")" + peer.key +
           R"(","endpoints":[")" + underlay + ":" + std::to_string(peer.port) + R"("],"ipv4":")" + ipv4 +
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
  std::string fetch_sha(int max_seconds = 120) const {
    std::string out;
    // The pipe hashes whatever curl delivered, so a broken or timed-out transfer shows as a digest
    // that differs from blob_sha(). The first 64 characters are the digest in hex.
    consumer_.exec("curl -sS --max-time " + std::to_string(max_seconds) + " http://" + kWeb + ":8080/blob | sha256sum",
                   &out);
    return out.substr(0, 64);
  }
  std::string blob_sha() const { return sh_out("sha256sum < " + dir_.path() + "/www/blob").substr(0, 64); }

  // SetUp reads this when it writes the blob, so a derived test has to change it earlier, for
  // example in its constructor.
  size_t blob_bytes_ = 4000000;  // the file the web server offers
  // Declared before the namespaces and children, so it is destroyed after them.
  TempDir dir_;
  std::unique_ptr<Netns> net_;
  Service consumer_, exit_;
  Child web_, iperf_, dns_, share_;
  std::string exit_before_;
};

}  // namespace torvane::testing
