#pragma once
// A second real user of this machine for tests that check what other local users can do to the
// app: made with useradd under a name of its own, removed with userdel at the end (needs root).
// Its deeds run in forked children that switch to its ids; such a child keeps to plain system
// calls on memory prepared before the fork.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace torvane::testing {

class LocalUser {
 public:
  LocalUser();
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  // Made, with its ids known; the reason when not.
  bool ok() const { return uid_ != 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Runs `deed` as this user in a child process; its result is the child's exit code.
  pid_t start(const std::function<int()>& deed);
  // The child's exit code once it ended within `bound` (-1: killed by a signal, -2: still running).
  int wait(pid_t pid, std::chrono::milliseconds bound);
  // Ends a child started here (by its id) and reaps it.
  void stop(pid_t pid);

 private:
  std::string name_, error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
  std::vector<pid_t> children_;
};

// A deed for a listener the other user holds: binds nothing itself; writes 'B' to `report`,
// then on each byte from `ask` takes every queued connection, copies what each sends (until it
// pauses for a second) to `report`, and writes 'E'.
int relayQueued(int listening, int ask, int report);
// The parent's side: asks once and gives what came back before the 'E' (empty on no answer).
std::string collectQueued(int ask, int report);
// A byte from `fd` within `ms`, or 0.
char readByte(int fd, int ms);

}  // namespace torvane::testing
