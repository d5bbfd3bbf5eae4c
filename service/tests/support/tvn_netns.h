#pragma once
// Test support (header only): running code inside a test's network namespace, a TUN device
// held open by the test, and the routes of a namespace as `ip -j route` gives them.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "proc_harness.h"

namespace torvane::testing {

// Runs `fn` on a thread that has entered the namespace; child processes it starts and the
// sockets and netlink requests it makes belong to that namespace.
inline void run_in_netns(const Netns& ns, const std::function<void()>& fn) {
  std::exception_ptr ex;
  std::thread t([&] {
    try {
      int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open netns " + ns.name());
      int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("setns " + ns.name());
      fn();
    } catch (...) {
      ex = std::current_exception();
    }
  });
  t.join();
  if (ex) std::rethrow_exception(ex);
}

// A TUN device (IFF_TUN | IFF_NO_PI) created in `ns` and held open (carrier up) until
// destruction.
class TestTun {
 public:
  TestTun(const Netns& ns, const std::string& name) {
    run_in_netns(ns, [&] {
      fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd_ < 0) throw std::runtime_error("open /dev/net/tun");
      struct ifreq ifr {};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF " + name);
    });
  }
  ~TestTun() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestTun(const TestTun&) = delete;
  TestTun& operator=(const TestTun&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// `ip -j [-6] route show table main` of the namespace.
inline nlohmann::json ns_routes(const Netns& ns, bool v6 = false) {
  std::string out;
  std::vector<std::string> argv = {"ip", "-n", ns.name(), "-j"};
  if (v6) argv.push_back("-6");
  argv.insert(argv.end(), {"route", "show", "table", "main"});
  run_program(argv, &out);
  auto j = nlohmann::json::parse(out, nullptr, false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

// The route with this destination text ("default", "0.0.0.0/1", "203.0.113.7"), or null.
inline nlohmann::json find_route(const nlohmann::json& routes, const std::string& dst) {
  for (const auto& r : routes)
    if (r.value("dst", "") == dst) return r;
  return nullptr;
}

inline void must(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + " failed: " + std::to_string(rc));
}

// Joins `host` (tvn0, <net>.2/24) and `router` (tvn1, <net>.1/24) by a veth pair, both up.
inline void join_host_router(const Netns& host, const Netns& router, const std::string& net) {
  const std::string h = host.name(), r = router.name();
  must(run_program({"ip", "-n", h, "link", "add", "tvn0", "type", "veth", "peer", "name", "tvn1", "netns", r}), "veth");
  must(run_program({"ip", "-n", h, "addr", "add", net + ".2/24", "dev", "tvn0"}), "addr");
  must(run_program({"ip", "-n", r, "addr", "add", net + ".1/24", "dev", "tvn1"}), "addr");
  must(run_program({"ip", "-n", h, "link", "set", "tvn0", "up"}), "up");
  must(run_program({"ip", "-n", r, "link", "set", "tvn1", "up"}), "up");
}


}  // namespace torvane::testing
