#pragma once
// Test support: a network namespace made for one test, entered by the calling thread for the
// test's length, removed afterwards (also when the test fails).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace torvane::quenlet::testing {

// Runs a shell command line (test-made text only); returns the exit status, output in *out.
inline int sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string o;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = o;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class NetnsScope {
 public:
  // Name: "tvp" + tag + pid + a counter.
  explicit NetnsScope(const std::string& tag) {
    static std::atomic<int> counter{0};
    name_ = "tvp" + tag + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    if (sh("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_);
    sh("ip -n " + name_ + " link set lo up");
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
    return sh("ip netns exec " + name_ + " " + cmd, out);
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
    if (!name_.empty()) sh("ip netns del " + name_);
    name_.clear();
  }
  std::string name_;
  int home_ = -1;
};

}  // namespace torvane::quenlet::testing
