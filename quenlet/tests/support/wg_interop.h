#pragma once
// Test support for WireGuard against real peers: two network namespaces joined by a veth pair
// (198.18.0.1 and 198.18.0.2), wireguard-go with `wg set` in the second, a TUN device in the
// first, and a minimal one-peer tunnel around our session engine. Names carry "tvw" and the
// pid; everything made is removed by the destructors, also when a test fails.
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child_process.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace torvane::quenlet::testing {

using torvane::testkit::shell;
// True when running as root with `ip` available.
bool can_make_namespaces();
bool have_program(const std::string& name);

// Runs `fn` on a thread that has entered the named network namespace, and waits for it.
// Sockets and devices made by `fn` belong to that namespace.
void in_netns(const std::string& ns, const std::function<void()>& fn);

// A child process started with an argument list, stopped by its pid.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& log_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Two namespaces "<prefix>a" and "<prefix>b" with a veth pair between them; the prefix starts
// with `owner`, the engineer's name prefix.
class NetnsPair {
 public:
  explicit NetnsPair(const std::string& tag, const std::string& owner = "tvw");
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& prefix() const { return prefix_; }
  static constexpr const char* kUnderlayA = "198.18.0.1";
  static constexpr const char* kUnderlayB = "198.18.0.2";
  int run_a(const std::string& cmd, std::string* out = nullptr) const;
  int run_b(const std::string& cmd, std::string* out = nullptr) const;

 private:
  std::string prefix_, a_, b_;
};

// A WireGuard key pair in wg's base64 form and raw bytes.
struct WgKeyPair {
  wg::Key priv{}, pub{};
  std::string priv_b64, pub_b64;
  static WgKeyPair generate();
};
std::string base64(const uint8_t* p, size_t n);

// wireguard-go on interface `ifname` in namespace `ns`, configured with `wg set`.
class WireguardGo {
 public:
  WireguardGo(const std::string& ns, const std::string& ifname, const WgKeyPair& key, uint16_t port,
              const std::string& overlay_cidr);
  ~WireguardGo();
  // Adds a peer with its allowed IPs and an optional endpoint ("a.b.c.d:port").
  void add_peer(const wg::Key& pub, const std::string& allowed_ips, const std::string& endpoint = "",
                int persistent_keepalive = 0);
  // `wg show <if> <what>` output.
  std::string show(const std::string& what) const;
  // Seconds since the epoch of the latest handshake with the peer, 0 for never.
  long latest_handshake(const wg::Key& peer_pub) const;
  const std::string& ifname() const { return ifname_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  std::string ns_, ifname_;
  std::optional<Child> proc_;
};

// Opens a TUN device (IFF_TUN, IFF_NO_PI) named `name` in namespace `ns`, gives it `cidr`,
// brings it up and routes `route_cidr` through it. Returns the descriptor.
int open_test_tun(const std::string& ns, const std::string& name, const std::string& cidr,
                  const std::string& route_cidr);

// A UDP socket bound to 0.0.0.0:`port` in namespace `ns`, with a 200 ms receive timeout.
int open_test_udp(const std::string& ns, uint16_t port);

// A one-peer tunnel around our session engine: adapter to peer and back, with the timers run
// every 250 ms. The endpoint follows the source of accepted datagrams.
class MiniTunnel {
 public:
  MiniTunnel(int tun_fd, int udp_fd, wg::SessionPtr session, const sockaddr_in& peer);
  ~MiniTunnel();
  void stop();
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t refused() const { return refused_.load(); }
  // Sends a handshake initiation now.
  void initiate();

 private:
  void send(const wg::Bytes& d);
  void tx_loop();
  void rx_loop();
  void timer_loop();

  int tun_, udp_;
  wg::SessionPtr session_;
  std::mutex peer_mu_;
  sockaddr_in peer_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

// The whole interop set-up: our MiniTunnel on 100.64.0.1 in namespace a (UDP 51820), wireguard-go
// on 100.64.0.2 in namespace b (UDP 51821), each knowing the other's endpoint.
struct OursVsWireguardGo {
  static constexpr uint16_t kOurPort = 51820, kTheirPort = 51821;
  NetnsPair ns;
  WgKeyPair ours = WgKeyPair::generate(), theirs = WgKeyPair::generate();
  WireguardGo go;
  int tun = -1, udp = -1;
  wg::SessionPtr session;
  std::optional<MiniTunnel> tunnel;

  explicit OursVsWireguardGo(const std::string& tag);
  ~OursVsWireguardGo();
  int ping_from_a(int count, const std::string& extra = "") const;
  int ping_from_b(int count, const std::string& extra = "") const;
};

}  // namespace torvane::quenlet::testing
