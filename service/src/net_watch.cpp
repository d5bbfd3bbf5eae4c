#include "service/src/net_watch.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "common/unique_fd.h"
#include "quenlet/src/tun/platform/ip_helper.h"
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
  // What the naps wait on; only a stop request wakes them early.
  std::mutex nap_mu;
  std::condition_variable_any nap_cv;

  void log(std::string_view s) const {
    if (opt.log)
      opt.log(s);
    else
      log_line(s);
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
  // Sleeps `d`, waking early when asked to stop.
  void nap(std::chrono::milliseconds d, const std::stop_token& stop) {
    std::unique_lock lk(nap_mu);
    nap_cv.wait_for(lk, stop, d, [] { return false; });
  }
};

void poll_loop(const std::shared_ptr<WatchContext>& c, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    c->nap(c->opt.poll_interval, stop);
    if (stop.stop_requested()) return;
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

// `fd` is subscribed before the table is first read, so no change falls between the two.
void event_loop(const std::shared_ptr<WatchContext>& c, UniqueFd fd, const std::stop_token& stop) {
  c->log("net_watch: watching for OS network changes (roaming)");
  // A stop request wakes the wait on the notifications.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [w = wake.get()] {
    if (w >= 0) (void)!::eventfd_write(w, 1);
  });
  char buf[16384];
  while (!stop.stop_requested()) {
    if (!fd) fd = open_address_events();
    if (!fd) {
      c->nap(c->opt.event_retry, stop);
      continue;
    }
    // Block until the kernel reports an address change or the watch is stopped.
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(p, wake ? 2 : 1, wake ? -1 : 1000);
    if (r < 0 && errno != EINTR) {
      fd.reset();
      c->nap(c->opt.event_retry, stop);
      continue;
    }
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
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
        c->nap(c->opt.event_retry, stop);
      }
      break;
    }
    if (changed && !stop.stop_requested())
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

NetWatch::NetWatch(OwnedThread poll, OwnedThread events, LogSink log)
    : poll_(std::move(poll)), events_(std::move(events)), log_(std::move(log)) {}

NetWatch::~NetWatch() {
  poll_.request_stop();
  events_.request_stop();
  poll_.release(OwnedThread::kDefaultBound, log_);
  events_.release(OwnedThread::kDefaultBound, log_);
}

std::unique_ptr<NetWatch> start_net_watch(ServiceSharedPtr shared, NetworkChangedFn on_change,
                                          NetWatchOptions options) {
  auto c = std::make_shared<WatchContext>();
  c->shared = std::move(shared);
  c->on_change = std::move(on_change);
  c->opt = std::move(options);
  if (!c->opt.read_table) c->opt.read_table = local_address_table;
  c->last = std::make_shared<LastSeen>();
  // Shared only because the thread's function must be copyable.
  auto subscribed = std::make_shared<UniqueFd>(open_address_events());
  c->last->table = c->opt.read_table();
  // Without a thread the service still runs; the other thread (if any) keeps watching.
  OwnedThread poll, events;
  try {
    poll = owned_thread("", [c](std::stop_token stop) { poll_loop(c, stop); });
  } catch (const std::exception& e) {
    c->log(std::string("net_watch: poll thread not started: ") + e.what());
  }
  try {
    events = owned_thread("", [c, subscribed](std::stop_token stop) { event_loop(c, std::move(*subscribed), stop); });
  } catch (const std::exception& e) {
    c->log(std::string("net_watch: event thread not started: ") + e.what());
  }
  LogSink log = [c](std::string_view s) { c->log(s); };
  return std::make_unique<NetWatch>(std::move(poll), std::move(events), std::move(log));
}

}  // namespace torvane::service
