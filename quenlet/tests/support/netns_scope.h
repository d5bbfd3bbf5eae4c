#pragma once
// Test support: a network namespace made for one test, entered by the calling thread for the
// test's length, removed afterwards (also when the test fails).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"

namespace torvane::quenlet::testing {

using torvane::testkit::shell;

class NetnsScope {
 public:
  // Name: "tvp" + tag + pid + a counter.
  explicit NetnsScope(const std::string& tag) {
    name_ = torvane::testkit::unique_netns_name("tvp" + tag, "n");
    if (shell("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_);
    shell("ip -n " + name_ + " link set lo up");
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      cleanup();
      throw std::runtime_error("setns " + name_);
    }
    ::close(fd);
  }
  ~NetnsScope() { cleanup(); }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  const std::string& name() const { return name_; }
  // A command line run inside the namespace.
  int run(const std::string& cmd, std::string* out = nullptr) const {
    return shell("ip netns exec " + name_ + " " + cmd, out);
  }
  std::string output(const std::string& cmd) const {
    std::string o;
    run(cmd, &o);
    return o;
  }

 private:
  void cleanup() {
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
      home_ = -1;
    }
    if (!name_.empty()) shell("ip netns del " + name_);
    name_.clear();
  }
  std::string name_;
  int home_ = -1;
};

}  // namespace torvane::quenlet::testing
