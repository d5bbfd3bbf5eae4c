/*
 * Runs a WireGuard session of ours against a real wireguard-go, with network namespaces standing
 * in for two hosts. NetnsPair joins the namespaces by a veth pair, WireguardGo starts and
 * configures the other side in b, and MiniTunnel carries packets between a TUN device and a UDP
 * socket in a through one session. Its threads share that session, the stop flag and the peer
 * address, which has a mutex. OursVsWireguardGo builds these in dependency order and takes the
 * tunnel down before closing its descriptors. Failed setup steps are reported as
 * std::runtime_error, with the command's output where a shell command failed.
 */
#include "quenlet/tests/support/wg_interop.h"

#include "quenlet/tests/support/netns_scope.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvane::quenlet::testing {

bool have_program(const std::string& name) { return shell("command -v " + name + " >/dev/null") == 0; }

bool can_make_namespaces() { return ::geteuid() == 0 && have_program("ip"); }

// setns() moves only the calling thread, so `fn` runs on a thread of its own and the caller stays
// in its namespace. Sockets and TUN devices that `fn` opens remain bound to `ns` after that thread
// ends, and their descriptors work throughout the process. The join makes it fine for `fn` to
// capture the caller's locals by reference.
void in_netns(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr err;
  std::thread t([&] {
    try {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open netns " + ns);
      int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("setns " + ns);
      fn();
    } catch (...) {
      // An exception leaving a thread function would end the whole program, so it is carried
      // across the join and rethrown to the caller.
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

// A failed exec is not reported here: the child exits with 127, and the caller sees it through
// running() or through the service never coming up.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log_path) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // putenv() keeps the pointer instead of copying the text. That holds here because the child
    // never leaves this block, so `env` is alive until exec.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() { stop(); }

// Also reaps the child once it has exited. Clearing pid_ then keeps stop() from signalling a
// process id the system may have given to another process.
bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 polls of 20 ms give the process about 2 s to end on SIGTERM. After that SIGKILL, which
  // cannot be caught, lets the blocking waitpid below finish.
  for (int i = 0; i < 100; ++i) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

NetnsPair::NetnsPair(const std::string& tag, const std::string& owner) {
  static std::atomic<int> counter{0};
  prefix_ = owner + std::to_string(::getpid()) + tag + std::to_string(counter++);
  if (prefix_.size() > 13) prefix_ = prefix_.substr(0, 13);  // room for one suffix letter in device names
  a_ = prefix_ + "a";
  b_ = prefix_ + "b";
  // Both veth ends are created directly inside their namespaces, so the host's own namespace never
  // holds them. The commands are chained with && to stop at the first failure, whose output goes
  // into the exception.
  std::string va = prefix_ + "x", vb = prefix_ + "y";
  std::string cmds = "ip netns add " + a_ + " && ip netns add " + b_ + " && ip -n " + a_ + " link set lo up && ip -n " +
                     b_ + " link set lo up && ip link add " + va + " netns " + a_ + " type veth peer name " + vb +
                     " netns " + b_ + " && ip -n " + a_ + " addr add " + kUnderlayA + "/24 dev " + va + " && ip -n " +
                     b_ + " addr add " + kUnderlayB + "/24 dev " + vb + " && ip -n " + a_ + " link set " + va +
                     " up && ip -n " + b_ + " link set " + vb + " up";
  std::string out;
  if (shell(cmds, &out) != 0) {
    // The destructor does not run for an object whose constructor throws, so the namespaces are
    // removed here. The semicolon lets the second removal run even if the first fails, as when b
    // was never created.
    shell("ip netns del " + a_ + "; ip netns del " + b_);
    throw std::runtime_error("netns setup failed: " + out);
  }
}

NetnsPair::~NetnsPair() { shell("ip netns del " + a_ + "; ip netns del " + b_); }

int NetnsPair::run_a(const std::string& cmd, std::string* out) const {
  return shell("ip netns exec " + a_ + " " + cmd, out);
}
int NetnsPair::run_b(const std::string& cmd, std::string* out) const {
  return shell("ip netns exec " + b_ + " " + cmd, out);
}

// Standard base64 with padding, three bytes to four characters. The single byte 0x4D gives v =
// 0x4D0000, whose top two groups are 19 and 16, so the result is "TQ==". A 32-byte key gives 44
// characters ending in one '='.
std::string base64(const uint8_t* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s += t[v >> 18 & 63];
    s += t[v >> 12 & 63];
    s += i + 1 < n ? t[v >> 6 & 63] : '=';
    s += i + 2 < n ? t[v & 63] : '=';
  }
  return s;
}

WgKeyPair WgKeyPair::generate() {
  WgKeyPair k;
  wg::x25519_generate(k.priv.data());
  wg::x25519_base(k.pub.data(), k.priv.data());
  k.priv_b64 = base64(k.priv.data(), 32);
  k.pub_b64 = base64(k.pub.data(), 32);
  return k;
}

WireguardGo::WireguardGo(const std::string& ns, const std::string& ifname, const WgKeyPair& key, uint16_t port,
                         const std::string& overlay_cidr)
    : ns_(ns), ifname_(ifname) {
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  // The -f flag keeps wireguard-go in the foreground; otherwise it would detach and proc_ would
  // hold a process that has already ended.
  proc_.emplace(std::vector<std::string>{"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname},
                std::vector<std::string>{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"},
                "/tmp/" + ifname + ".wireguard-go.log");
  struct stat st;
  // `wg set` talks to wireguard-go through this socket, so configuration must wait until it
  // exists: at most 250 steps of 20 ms, about 5 s.
  for (int i = 0; i < 250 && ::stat(sock.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::stat(sock.c_str(), &st) != 0) throw std::runtime_error("wireguard-go did not come up on " + ifname);
  std::string keyfile = "/tmp/" + ifname + ".key";
  {
    // `wg` takes a private key from a file, not as an argument. Mode 0600 keeps it to the owner,
    // and the file is removed as soon as the command has run.
    int fd = ::open(keyfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string k = key.priv_b64 + "\n";
    if (fd < 0 || ::write(fd, k.data(), k.size()) != ssize_t(k.size())) throw std::runtime_error("key file");
    ::close(fd);
  }
  std::string out;
  int rc = shell("ip netns exec " + ns + " wg set " + ifname + " private-key " + keyfile + " listen-port " +
                     std::to_string(port) + " && ip -n " + ns + " addr add " + overlay_cidr + " dev " + ifname +
                     " && ip -n " + ns + " link set " + ifname + " up",
                 &out);
  ::unlink(keyfile.c_str());
  if (rc != 0) throw std::runtime_error("wg set failed: " + out);
}

WireguardGo::~WireguardGo() {
  // The process is stopped first, since it writes to the log file removed next.
  proc_.reset();
  ::unlink(("/tmp/" + ifname_ + ".wireguard-go.log").c_str());
}

void WireguardGo::add_peer(const wg::Key& pub, const std::string& allowed_ips, const std::string& endpoint,
                           int persistent_keepalive) {
  std::string cmd = "ip netns exec " + ns_ + " wg set " + ifname_ + " peer " + base64(pub.data(), 32) +
                    " allowed-ips " + allowed_ips;
  // Without an endpoint wireguard-go cannot start the handshake itself; it learns the address from
  // the peer's first authenticated message.
  if (!endpoint.empty()) cmd += " endpoint " + endpoint;
  if (persistent_keepalive) cmd += " persistent-keepalive " + std::to_string(persistent_keepalive);
  std::string out;
  if (shell(cmd, &out) != 0) throw std::runtime_error("wg set peer failed: " + out);
}

std::string WireguardGo::show(const std::string& what) const {
  std::string out;
  shell("ip netns exec " + ns_ + " wg show " + ifname_ + " " + what, &out);
  return out;
}

// Each output line is a base64 public key and a Unix time in seconds. The result is 0 both for a
// peer that has had no handshake and for one not listed.
long WireguardGo::latest_handshake(const wg::Key& peer_pub) const {
  std::istringstream in(show("latest-handshakes"));
  std::string k;
  long t;
  std::string want = base64(peer_pub.data(), 32);
  while (in >> k >> t)
    if (k == want) return t;
  return 0;
}

int open_test_tun(const std::string& ns, const std::string& name, const std::string& cidr,
                  const std::string& route_cidr) {
  int fd = -1;
  // The device is created in the namespace of the thread that makes the ioctl, hence in_netns. It
  // is not made persistent, so closing the returned descriptor removes it.
  in_netns(ns, [&] {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open /dev/net/tun");
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix, so each read or write is one bare IP packet, as
    // MiniTunnel passes to and from the session.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
      throw std::runtime_error("TUNSETIFF " + name);
    }
  });
  std::string out;
  // An MTU of 1420 leaves room for the tunnel's overhead on a 1500-byte link: 1420 + 32 for
  // WireGuard + 8 for UDP + 20 for IPv4 = 1480.
  if (shell("ip -n " + ns + " addr add " + cidr + " dev " + name + " && ip -n " + ns + " link set " + name +
                " mtu 1420 up && ip -n " + ns + " route add " + route_cidr + " dev " + name,
            &out) != 0) {
    ::close(fd);
    throw std::runtime_error("tun setup failed: " + out);
  }
  return fd;
}

int open_test_udp(const std::string& ns, uint16_t port) {
  int fd = -1;
  in_netns(ns, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("udp bind " + std::to_string(port));
    // The 200 ms receive timeout is what lets MiniTunnel::rx_loop() look at its stop flag; with a
    // socket that blocks without limit, stop() could hang in join.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  return fd;
}

// The descriptors are borrowed: the caller closes them, and only after stop(). Threads start in
// the body, once the members they use are initialised.
MiniTunnel::MiniTunnel(int tun_fd, int udp_fd, wg::SessionPtr session, const sockaddr_in& peer)
    : tun_(tun_fd), udp_(udp_fd), session_(std::move(session)), peer_(peer) {
  threads_.emplace_back([this] { tx_loop(); });
  threads_.emplace_back([this] { rx_loop(); });
  threads_.emplace_back([this] { timer_loop(); });
}

MiniTunnel::~MiniTunnel() { stop(); }

// Returns once each loop has finished its current wait, 200 to 250 ms at most when idle. A second
// call finds no threads and does nothing.
void MiniTunnel::stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void MiniTunnel::send(const wg::Bytes& d) {
  sockaddr_in to;
  {
    // rx_loop() may replace peer_ at any time, so the address is copied under the lock and the
    // system call is made outside it.
    std::lock_guard lk(peer_mu_);
    to = peer_;
  }
  ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void MiniTunnel::initiate() {
  if (auto d = wg::session_handshake_initiation(*session_)) send(*d);
}

void MiniTunnel::tx_loop() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    pollfd p{tun_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(tun_, buf.data(), buf.size());
    if (n <= 0) continue;
    // No datagram may come back, in which case nothing is sent from here; what the session has
    // queued goes out from rx_loop() or timer_loop().
    if (auto d = wg::session_encapsulate(*session_, wg::ByteView(buf.data(), size_t(n)))) send(*d);
  }
}

void MiniTunnel::rx_loop() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    auto src = wg::SourceIp::v4(reinterpret_cast<const uint8_t*>(&from.sin_addr));
    auto r = wg::session_decapsulate(*session_, wg::ByteView(buf.data(), size_t(n)), src);
    // A refused datagram is counted but must not move peer_, or any stray packet could redirect
    // the tunnel's traffic.
    if (r.kind == wg::DecapKind::Refused) {
      ++refused_;
      continue;
    }
    {
      // The sender's address is taken over before any reply goes out, so a peer that changed
      // address or port gets the answer at its new one.
      std::lock_guard lk(peer_mu_);
      peer_ = from;
    }
    if (r.kind == wg::DecapKind::SendToNetwork) send(r.data);
    if (r.kind == wg::DecapKind::WriteToAdapter) {
      if (::write(tun_, r.data.data(), r.data.size()) > 0) ++delivered_;
    }
    if (session_->has_queued())
      for (auto& d : session_->take_queued()) send(d);
  }
}

void MiniTunnel::timer_loop() {
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (auto d = wg::session_update_timers(*session_)) send(*d);
    if (session_->has_queued())
      for (auto& d : session_->take_queued()) send(d);
  }
}

OursVsWireguardGo::OursVsWireguardGo(const std::string& tag)
    : ns(tag), go(ns.b(), ns.prefix() + "g", theirs, kTheirPort, "100.64.0.2/24") {
  // wireguard-go is given our underlay address, so either side can start the handshake. Nothing
  // here starts it: that takes traffic or a call to initiate().
  go.add_peer(ours.pub, "100.64.0.1/32", std::string(NetnsPair::kUnderlayA) + ":" + std::to_string(kOurPort));
  tun = open_test_tun(ns.a(), ns.prefix() + "t", "100.64.0.1/32", "100.64.0.2/32");
  udp = open_test_udp(ns.a(), kOurPort);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kTheirPort);
  inet_pton(AF_INET, NetnsPair::kUnderlayB, &peer.sin_addr);
  session = wg::session_new(ours.priv, theirs.pub, 1);
  tunnel.emplace(tun, udp, session, peer);
}

OursVsWireguardGo::~OursVsWireguardGo() {
  // The loops still use both descriptors, so they must be joined before the closes; a closed
  // number could be reused by another open.
  tunnel.reset();
  if (tun >= 0) ::close(tun);
  if (udp >= 0) ::close(udp);
}

// ping exits with 0 once at least one reply arrives, so a zero result does not mean that all
// `count` were answered. `extra` goes before the address, for further ping options.
int OursVsWireguardGo::ping_from_a(int count, const std::string& extra) const {
  return ns.run_a("ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + extra + " 100.64.0.2");
}

int OursVsWireguardGo::ping_from_b(int count, const std::string& extra) const {
  return ns.run_b("ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + extra + " 100.64.0.1");
}

}  // namespace torvane::quenlet::testing
