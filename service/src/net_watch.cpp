#include "service/src/net_watch.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/unique_fd.h"
#include "quenlet/src/wireguard/platform/ip_helper.h"
#include "service/src/log.h"

namespace torvane::service {

namespace {

struct LastSeen {
  std::mutex mu;
  LocalAddressTable table;
};

struct WatchContext {
  ServiceSharedPtr shared;
  NetworkChangedFn on_change;
  NetWatchOptions opt;
  std::shared_ptr<LastSeen> last;

  bool stopped() const { return opt.stop && opt.stop->load(); }
  void log(std::string_view s) const {
    if (opt.log) opt.log(s);
    else log_line(s);
  }
  // Reads the table; on a difference replaces the last one seen, logs `line` and reports it.
  void compare(std::string_view line) const {
    LocalAddressTable now = opt.read_table();
    {
      std::lock_guard<std::mutex> l(last->mu);
      if (now == last->table) return;
      last->table = std::move(now);
    }
    log(line);
    if (on_change) on_change(shared);
  }
  // Sleeps `d`, waking early when stopped.
  void nap(std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopped()) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
    }
  }
};

void poll_loop(const std::shared_ptr<WatchContext>& c) {
  while (!c->stopped()) {
    c->nap(c->opt.poll_interval);
    if (c->stopped()) return;
    c->compare("net_watch: underlay address change seen by POLL (event missed) \xE2\x80\x94 kicking roaming recovery");
  }
}

// A socket subscribed to IPv4 address changes, or none.
UniqueFd open_address_events() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

void event_loop(const std::shared_ptr<WatchContext>& c) {
  c->log("net_watch: watching for OS network changes (roaming)");
  UniqueFd fd;
  char buf[16384];
  while (!c->stopped()) {
    if (!fd) fd = open_address_events();
    if (!fd) {
      c->nap(c->opt.event_retry);
      continue;
    }
    // Block until the kernel reports an address change (woken each second for the stop flag).
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, c->opt.stop ? 1000 : -1);
    if (r < 0 && errno != EINTR) {
      fd.reset();
      c->nap(c->opt.event_retry);
      continue;
    }
    if (r <= 0) continue;
    // Take every notification waiting, then read the table once. An overrun (ENOBUFS) means
    // notifications were lost: a reason to look too.
    bool changed = false;
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        fd.reset();
        c->nap(c->opt.event_retry);
      }
      break;
    }
    if (changed && !c->stopped())
      c->compare("net_watch: underlay address change \xE2\x80\x94 kicking roaming recovery");
  }
}

}  // namespace

LocalAddressTable filter_local_addresses(const std::vector<Ipv4Addr>& addresses) {
  LocalAddressTable t;
  for (const auto& a : addresses) {
    const auto& o = a.octets;
    if (o[0] == 100 && o[1] >= 64 && o[1] <= 127) continue;  // the overlay range
    if (o[0] == 169 && o[1] == 254) continue;
    if (o[0] == 127 || a.is_unspecified()) continue;
    t.insert(a);
  }
  return t;
}

LocalAddressTable local_address_table() {
  auto all = quenlet::platform::list_all_unicast_addresses();
  if (!all) return {};
  std::vector<Ipv4Addr> v4;
  for (const auto& u : all.value())
    if (const auto* a = std::get_if<Ipv4Addr>(&u.address)) v4.push_back(*a);
  return filter_local_addresses(v4);
}

void start_net_watch(ServiceSharedPtr shared, NetworkChangedFn on_change, NetWatchOptions options) {
  auto c = std::make_shared<WatchContext>();
  c->shared = std::move(shared);
  c->on_change = std::move(on_change);
  c->opt = std::move(options);
  if (!c->opt.read_table) c->opt.read_table = local_address_table;
  c->last = std::make_shared<LastSeen>();
  c->last->table = c->opt.read_table();
  // Without a thread the service still runs; the other thread (if any) keeps watching.
  try {
    spawn_thread("", [c] { poll_loop(c); });
  } catch (const std::exception& e) {
    c->log(std::string("net_watch: poll thread not started: ") + e.what());
  }
  try {
    spawn_thread("", [c] { event_loop(c); });
  } catch (const std::exception& e) {
    c->log(std::string("net_watch: event thread not started: ") + e.what());
  }
}

}  // namespace torvane::service
