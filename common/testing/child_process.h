#pragma once
// Test support: programs and shell lines run to completion, child processes ended by their pid,
// and forked children that report back through a pipe.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::testkit {

class Netns;

// Runs a program (no shell) to completion; returns its exit code (128+signal when killed),
// stdout and stderr together in *out.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs a shell command line (test-made text only); returns the exit status (-1 when killed),
// stdout and stderr together in *out.
int shell(const std::string& cmd, std::string* out = nullptr);

// The argv of a static file server (python3's http.server) for `dir` on addr:port, logging its
// requests to stderr as http.server does. It leaves out the server's reverse lookup of its own
// address at bind, which would ask the host's resolver from inside a test's namespace and wait
// there for its time-outs.
std::vector<std::string> http_file_server(const std::string& addr, int port, const std::string& dir);

// Everything readable from `fd` up to end of stream (the fd stays open).
std::string read_all(int fd);

// Runs `body` in a forked child; what it returns is written back through a pipe. The result
// holds the child's exit code (0 when `body` returned) and that text.
struct ChildResult {
  int status = -1;
  std::string output;
};
ChildResult run_in_child(const std::function<std::string()>& body);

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

}  // namespace torvane::testkit
