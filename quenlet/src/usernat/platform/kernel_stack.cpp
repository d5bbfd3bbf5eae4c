/*
 * Makes the host kernel's TCP usable as a private stack: setup() builds a TUN device, loopback
 * listeners, an nftables table and policy routes in that order, the later steps using the device
 * name and ports of the earlier ones. The nft and ip commands run through run_tool(), which feeds
 * the scripts on standard input. A failed device, IPv4 or nft step undoes everything through
 * teardown(), while a failed IPv6 step only turns that family off. Afterwards write_packet() and
 * write_packets() feed the device, accept_one() takes the resulting connections and
 * read_segments() collects the kernel's answers.
 */
#include "quenlet/src/usernat/platform/kernel_stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace torvane::quenlet::usernat::platform {

namespace {

// Numbers the stacks of this process, which keeps the names of two stacks made one after the other
// apart.
std::atomic<unsigned> g_next_id{0};

// Best effort: a setting whose path cannot be opened, or whose write is refused, keeps its old
// value and setup goes on.
void write_proc(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, value.data(), value.size());
  ::close(fd);
}

// Options every connection of the stack carries; accepted connections inherit them from the
// listener, and the listener's mark routes the kernel's answers back into the device.
Status tune_listener(int fd, bool v6, uint32_t mark) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  if (v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 : false) return fail("IPV6_V6ONLY");
  // Lets the socket take connections to addresses that are not this host's, which tproxy requires.
  // It is a privileged option, so a process without network capabilities fails here.
  if (v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0
         : ::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &one, sizeof one) != 0)
    return fail("IP_TRANSPARENT: " + os_error_text(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail("SO_MARK: " + os_error_text(errno));
  // Set before listen(), because the receive buffer decides the window scale offered in the
  // handshake. The FORCE forms may exceed the system-wide limits but need a privilege; the plain
  // forms are the capped fallback.
  int buf = kTcpBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Probes start after 15 s of silence and repeat every 15 s; the user timeout, not the probe
  // count, then ends the connection after about 60 s without an answer.
  int ka = kTcpKeepAliveSeconds;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
  unsigned uto = kTcpUserTimeoutMs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &uto, sizeof uto);
  return {};
}

// A transparent listener on loopback (reached only through the tproxy rule and from this
// host); its port is chosen by the system.
Result<int> make_listener(bool v6, uint32_t mark, uint16_t& port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + os_error_text(errno));
  if (auto st = tune_listener(fd, v6, mark); !st) {
    ::close(fd);
    return fail(st.error());
  }
  SocketAddr at = v6 ? SocketAddr::v6(*parse_ipv6("::1"), 0) : SocketAddr::v4(*parse_ipv4("127.0.0.1"), 0);
  sockaddr_storage ss{};
  socklen_t len = at.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
    // The text is built before close(), which may overwrite errno.
    std::string e = "bind/listen: " + os_error_text(errno);
    ::close(fd);
    return fail(e);
  }
  // getsockname() reads `len` as the room available, so the length left by bind() must be replaced
  // first.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(at).port;
  return fd;
}

}  // namespace

// Writes the whole input, closes it, then collects output until end of file and only then reaps
// the child. Standard output and error share one pipe, so `out` holds them interleaved as written.
int run_tool(const std::vector<std::string>& argv, const std::string& input, std::string* out) {
  int in[2], outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies 0, 1 and 2, while the original pipe ends close at
  // exec. Otherwise the child would hold the write end of its own input and never see it end.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The child's ends are closed here too: with outp[1] still open in this process, the read loop
  // below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(outp[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(outp[0]);
    return -1;
  }
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  std::string o;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    o.append(buf, size_t(n));
  }
  ::close(outp[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = o;
  // A child killed by a signal has no exit status and gives -1, the same as one that was not
  // started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// After a failed setup() the destructor runs teardown() a second time; that finds the flags
// cleared and the descriptors at -1, so nothing is undone twice.
Result<std::unique_ptr<KernelStack>> KernelStack::create() {
  std::unique_ptr<KernelStack> s(new KernelStack());
  if (auto st = s->setup(); !st) return fail(st.error());
  return s;
}

KernelStack::~KernelStack() { teardown(); }

std::vector<int> KernelStack::listeners() const {
  std::vector<int> v{listen4_};
  if (listen6_ >= 0) v.push_back(listen6_);
  return v;
}

Status KernelStack::setup() {
  id_ = g_next_id.fetch_add(1);
  const unsigned pid = unsigned(::getpid());
  // Linux allows 15 characters in an interface name: 3 for the prefix, up to 7 for the pid, 1 for
  // the `n` and, thanks to the modulo, at most 4 for the id.
  dev_ = "tvx" + std::to_string(pid) + "n" + std::to_string(id_ % 10000);
  table_ = "torvane_nat_" + std::to_string(pid) + "_" + std::to_string(id_);
  // Pid 4321 with id 0 gives 159877 % 4000 = 3877, hence rule preferences 16754 and 16755, tables
  // 77754 and 77755 and mark 0x74560f25. Doubling leaves each slot a pair of numbers, and a slot
  // below 4000 stays within the mark's low 16 bits. All preferences lie below 32766, so these
  // rules are consulted before the main table.
  const unsigned slot = (pid * 37u + id_) % 4000u;
  rule_pref_ = 9000 + slot * 2;
  table_in_ = 70000 + slot * 2;
  table_out_ = table_in_ + 1;
  mark_ = 0x74560000u | slot;

  // With offload headers where the device has them, so that the kernel's TCP works on
  // super-packets both ways; plain packets otherwise.
  auto attached = quenlet::platform::attach_session(dev_);
  if (!attached) {
    std::string e = "TUNSETIFF " + dev_ + ": " + os_error_text(attached.error());
    teardown();
    return fail(e);
  }
  auto adapter = std::make_shared<quenlet::platform::TunAdapter>();
  adapter->name = dev_;
  tun_ = std::make_shared<quenlet::platform::TunSession>(std::move(adapter), attached->first.release(),
                                                         attached->second);
  (void)quenlet::platform::tun_enable_offloads(*tun_);
  // Packets from the peers carry overlay sources that the main table routes elsewhere.
  write_proc("/proc/sys/net/ipv4/conf/" + dev_ + "/rp_filter", "0");
  // Keeps router advertisements written into the device by peers from giving this host addresses
  // or routes.
  write_proc("/proc/sys/net/ipv6/conf/" + dev_ + "/accept_ra", "0");
  write_proc("/proc/sys/net/ipv6/conf/" + dev_ + "/router_solicitations", "0");
  std::string out;
  // The MTU of 1280 is the smallest that IPv6 permits on a link.
  if (run_tool({"ip", "link", "set", "dev", dev_, "mtu", std::to_string(kStackMtu), "up"}, "", &out) != 0) {
    teardown();
    return fail("ip link set " + dev_ + " up: " + out);
  }
  auto l4 = make_listener(false, mark_, port4_);
  if (!l4) {
    std::string err = "IPv4 listener: " + l4.error();
    teardown();
    return fail(err);
  }
  listen4_ = *l4;
  // From here on listen6_ < 0 means IPv4 only: the IPv6 nft line and the IPv6 routes are skipped.
  if (auto st = setup_v6(); !st) {
    v6_error_ = st.error();
    if (listen6_ >= 0) ::close(listen6_);
    listen6_ = -1;
  }

  const std::string q = "\"" + dev_ + "\"";
  std::string nft = "table inet " + table_ + " {\n  chain prerouting {\n" +
                    "    type filter hook prerouting priority mangle; policy accept;\n" + "    iifname " + q +
                    " meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:" + std::to_string(port4_) +
                    " accept\n";
  if (listen6_ >= 0)
    nft += "    iifname " + q + " meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:" + std::to_string(port6_) +
           " accept\n";
  // Whatever no tproxy line accepted ends here, such as UDP, or IPv6 TCP without a listener, so it
  // never reaches the host's other services or gets forwarded.
  nft += "    iifname " + q + " drop\n  }\n}\n";
  if (run_tool({"nft", "-f", "-"}, nft, &out) != 0) {
    teardown();
    return fail("nft: " + out);
  }
  // Set only after success, because nft applies a file as a whole or not at all.
  nft_ = true;

  // The first pair treats any destination arriving from the device as local, without which the
  // kernel would forward or discard the packet instead of delivering it to the listener. The
  // second sends packets with the listener's mark back out through the device.
  auto rules = [&](const char* any) {
    return std::string("rule add pref ") + std::to_string(rule_pref_) + " iif " + dev_ + " lookup " +
           std::to_string(table_in_) + "\nroute add local " + any + " dev lo table " + std::to_string(table_in_) +
           "\nrule add pref " + std::to_string(rule_pref_ + 1) + " fwmark " + std::to_string(mark_) + " lookup " +
           std::to_string(table_out_) + "\nroute add default dev " + dev_ + " table " + std::to_string(table_out_) +
           "\n";
  };
  // Set before the batch runs, since ip may fail after applying some of its lines and teardown()
  // must then remove those.
  rules4_ = true;
  if (run_tool({"ip", "-4", "-batch", "-"}, rules("0.0.0.0/0"), &out) != 0) {
    teardown();
    return fail("ip rules (IPv4): " + out);
  }
  if (listen6_ >= 0) {
    rules6_ = true;
    if (run_tool({"ip", "-6", "-batch", "-"}, rules("::/0"), &out) != 0) {
      // rules6_ stays true, so teardown() still removes whatever part of the batch took effect.
      v6_error_ = "ip rules (IPv6): " + out;
      ::close(listen6_);
      listen6_ = -1;
    }
  }
  return {};
}

Status KernelStack::setup_v6() {
  auto l6 = make_listener(true, mark_, port6_);
  if (!l6) return fail("IPv6 listener: " + l6.error());
  listen6_ = *l6;
  return {};
}

// Undoes only what the flags and descriptors record, then resets them, so it works after a partial
// setup and when repeated.
void KernelStack::teardown() {
  std::string out;
  if (nft_) run_tool({"nft", "delete", "table", "inet", table_}, "", &out);
  nft_ = false;
  auto undo = [&](const char* fam) {
    std::string b = "rule del pref " + std::to_string(rule_pref_) + "\nrule del pref " +
                    std::to_string(rule_pref_ + 1) + "\nroute flush table " + std::to_string(table_in_) +
                    "\nroute flush table " + std::to_string(table_out_) + "\n";
    // With -force ip carries on past a line that fails, so one missing rule does not leave the
    // remaining ones behind.
    run_tool({"ip", "-force", fam, "-batch", "-"}, b, &out);
  };
  if (rules4_) undo("-4");
  if (rules6_) undo("-6");
  rules4_ = rules6_ = false;
  if (listen4_ >= 0) ::close(listen4_);
  if (listen6_ >= 0) ::close(listen6_);
  listen4_ = listen6_ = -1;
  tun_.reset();  // the device goes with its last descriptor
}

// Here and in the other packet methods tun_ is used unchecked: create() returns a stack only after
// setup() has set it.
bool KernelStack::write_packet(std::span<const uint8_t> pkt) const {
  return quenlet::platform::tun_write_offloaded(*tun_, quenlet::platform::OffloadHeader{}, pkt.data(), pkt.size()).ok();
}

size_t KernelStack::write_packets(std::vector<std::vector<uint8_t>>& pkts) const {
  return quenlet::platform::tun_write_packets(*tun_, pkts);
}

bool KernelStack::read_segments(std::vector<uint8_t>& buf, std::vector<uint8_t>& arena,
                                std::vector<std::span<const uint8_t>>& out) const {
  for (;;) {
    quenlet::platform::OffloadHeader hdr;
    size_t len = 0;
    // An empty queue, a read error and an empty read all come back as false.
    if (!quenlet::platform::tun_read_offloaded(*tun_, buf.data(), buf.size(), hdr, len).ok() || len == 0) return false;
    // A malformed super-packet is dropped and the next read tried.
    if (quenlet::platform::segment_packet(hdr, buf.data(), len, arena, out)) return true;
  }
}

std::optional<KernelStack::Accepted> KernelStack::accept_one(int listener) const {
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  // Linux does not pass the listener's non-blocking and close-on-exec flags on to accepted
  // sockets, so they are asked for again.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  auto p = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), pl);
  auto l = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), ll);
  if (!p || !l) {
    ::close(fd);
    // A connection was taken but its addresses could not be read; -2 tells this apart from
    // nullopt, where accept4() gave no connection.
    return Accepted{-2, {}, {}};
  }
  return Accepted{fd, *p, *l};
}

}  // namespace torvane::quenlet::usernat::platform
