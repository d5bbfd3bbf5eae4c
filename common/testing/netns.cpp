/*
 * Makes network namespaces for tests in two ways: named ones through the ip command, which later
 * commands and sockets enter by name, and an unnamed one that a forked child unshares for itself.
 */
#include "common/testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/testing/child_process.h"

namespace torvane::testkit {

// The pid sets processes apart and the counter sets calls apart: tag t with separator - in process
// 812 gives t-812-0, then t-812-1.
std::string unique_netns_name(const std::string& tag, const std::string& sep) {
  static std::atomic<int> seq{0};
  return tag + sep + std::to_string(getpid()) + sep + std::to_string(seq++);
}

Netns::Netns(const std::string& tag, const std::string& sep) : name_(unique_netns_name(tag, sep)) {
  if (run_program({"ip", "netns", "add", name_}) != 0) throw std::runtime_error("ip netns add " + name_);
  run_program({"ip", "-n", name_, "link", "set", "lo", "up"});
}

Netns::~Netns() { run_program({"ip", "netns", "del", name_}); }

int Netns::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> a = {"ip", "netns", "exec", name_};
  a.insert(a.end(), argv.begin(), argv.end());
  return run_program(a);
}

int Netns::socket_in(int domain, int type, int proto) const {
  int result = -1;
  // setns moves just the calling thread, so a short-lived one enters the namespace and ours stays
  // put; the socket keeps belonging to the namespace it was made in.
  std::thread t([&] {
    int nsfd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) result = socket(domain, type | SOCK_CLOEXEC, proto);
    close(nsfd);
  });
  t.join();
  return result;
}

namespace {

bool lo_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // Added to the flags just read, so the others stay as they were.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

}  // namespace

std::string in_private_netns(const std::function<std::string()>& body) {
  ChildResult r = run_in_child([&]() -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return "unshare failed";
    if (!lo_up()) return "lo up failed";
    return body();
  });
  // Text comes first, as an exception gives both a text and status 3; a body killed by a signal
  // leaves just the status.
  if (!r.output.empty()) return r.output;
  if (r.status != 0) return "child failed";
  return "";
}

}  // namespace torvane::testkit
