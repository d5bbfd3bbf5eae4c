#pragma once
// Test support: private network namespaces, child processes stopped by pid, and IPC clients.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::testing {

// A network namespace created for one test and removed with it (loopback up).
class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // Runs a shell-free command inside the namespace; returns its exit status.
  int exec(const std::vector<std::string>& argv) const;
  // A socket() call made inside the namespace (socket stays usable from any thread).
  int socket_in(int domain, int type, int proto) const;

 private:
  std::string name_;
};

// A child process started by the test and ended by its pid.
class Child {
 public:
  Child() = default;
  // Starts argv (in `ns` when given) with extra environment; stdout+stderr go to `out_file`.
  static Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& out_file, const Netns* ns = nullptr);
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  pid_t pid() const { return pid_; }
  // Waits for the exit; returns the exit code (128+signal when killed), nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs a program to completion; returns its exit code, output in *out.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// Temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Connects to 127.0.0.1:port (inside ns when given), retrying until `timeout`. -1 on failure.
int ipc_connect(const Netns* ns, uint16_t port, std::chrono::milliseconds timeout);
// One IPC exchange: writes `request`, half-closes, reads the reply to end of stream.
std::optional<std::string> ipc_call(const Netns* ns, const std::string& request, uint16_t port = 17900,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::string read_text(const std::string& path);
// The service log of this test program: opened once in a temporary folder, flushed, read whole.
std::string log_text();
// Polls until `pred` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace torvane::testing
