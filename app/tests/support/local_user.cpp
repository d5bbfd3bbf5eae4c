/*
 * Makes a throwaway system account and runs callables under its ids in forked children. Each
 * child's pid stays in children_ until wait or stop reaps it, and the destructor ends the
 * remaining ones before it removes the account. The free functions are the two ends of a small
 * byte protocol between such a child and the test.
 */
#include "app/tests/support/local_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace torvane::testing {

namespace {

int runTool(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A failed exec shows up as 127 and a death by signal as -1, so only a tool that really
  // succeeded gives 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// useradd and userdel take the passwd lock; other programs on the machine may hold it a moment.
bool withLockRetries(const std::vector<std::string>& argv) {
  // Any failure is retried, with pauses growing from 100 to 2080 ms, about 109 s in all.
  for (int i = 0; i < 100; ++i) {
    if (runTool(argv) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 20 * i));
  }
  return false;
}

}  // namespace

LocalUser::LocalUser() {
  if (::geteuid() != 0) {
    error_ = "needs root";
    return;
  }
  static std::atomic<int> seq{0};
  // The pid separates test programs and the counter separates users within one: pid 4321 gives
  // tvl4321x0, then tvl4321x1.
  name_ = "tvl" + std::to_string(::getpid()) + "x" + std::to_string(seq++);
  if (!withLockRetries({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                        name_})) {
    error_ = "useradd " + name_ + " failed";
    return;
  }
  // Set before the id lookup, so the account is removed even when that lookup fails.
  created_ = true;
  const passwd* pw = ::getpwnam(name_.c_str());
  // Uid 0 is refused because ok() reads 0 as "not made".
  if (!pw || pw->pw_uid == 0) {
    error_ = "no ids for " + name_;
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

LocalUser::~LocalUser() {
  // Iterates over a copy, since stop() erases from children_.
  for (pid_t p : std::vector<pid_t>(children_)) stop(p);
  if (created_) withLockRetries({"userdel", name_});
}

pid_t LocalUser::start(const std::function<int()>& deed) {
  if (!ok()) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The uid goes last: without root the process could no longer change its groups. Setting real,
    // effective and saved ids leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0)
      ::_exit(120);
    ::_exit(deed());
  }
  if (pid > 0) children_.push_back(pid);
  return pid;
}

int LocalUser::wait(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // Forgotten once reaped, because the kernel may give the pid to another process that stop()
      // must not kill.
      children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // A child that is still running stays in children_, so it can be waited for again or stopped.
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int relayQueued(int listening, int ask, int report) {
  if (::write(report, "B", 1) != 1) return 6;
  ::fcntl(listening, F_SETFL, O_NONBLOCK);
  char c;
  char buf[4096];
  // One byte asks for one round; the deed ends with 0 when the asking side closes.
  while (::read(ask, &c, 1) == 1) {
    while (true) {
      const int conn = ::accept(listening, nullptr, nullptr);
      // The listener is non-blocking, so a failed accept means that the queue is empty and the
      // round is over.
      if (conn < 0) break;
      pollfd p{conn, POLLIN, 0};
      ssize_t n = 1;
      while (n > 0 && ::poll(&p, 1, 1000) == 1) {
        n = ::read(conn, buf, sizeof buf);
        if (n > 0 && ::write(report, buf, static_cast<size_t>(n)) != n) return 7;
      }
      ::close(conn);
    }
    if (::write(report, "E", 1) != 1) return 7;
  }
  return 0;
}

char readByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1) return c;
  // A timeout, a closed stream and a real zero byte all give 0.
  return 0;
}

std::string collectQueued(int ask, int report) {
  std::string got;
  if (::write(ask, "?", 1) != 1) return got;
  // The data must hold neither 'E' nor a zero byte, as either ends it: "hiE" gives "hi". The
  // initial 'B' has to be read beforehand, or it becomes part of the result.
  for (char c; (c = readByte(report, 60000)) != 0 && c != 'E';) got += c;
  return got;
}

void LocalUser::stop(pid_t pid) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
}

}  // namespace torvane::testing
