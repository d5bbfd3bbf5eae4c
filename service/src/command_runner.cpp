/*
 * Starts a child process with posix_spawnp, feeds its standard input, collects both outputs
 * through pipes and reports how it ended. run_command and run_checked both lead to
 * run_command_with_input, which does the work in order: make the pipes, spawn, close the child's
 * ends in this process, poll until the pipes are finished, then reap. One deadline covers the
 * polling and the wait for the exit, and past it the process group is killed. No state is kept
 * between calls.
 */
#include "service/src/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

extern char** environ;

namespace torvane::service {

namespace {

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

// A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Writes what the pipe takes now; true when writing has to end (the reader is gone or the
// pipe failed).
bool write_some(int fd, const std::string& data, size_t* off) {
  // SIGPIPE is blocked just around the write, so a reader that has gone shows up as EPIPE and does
  // not end the service.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data.data() + *off, data.size() - *off);
  // Saved at once, because the signal calls below may change errno.
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // Take the SIGPIPE this write raised, unless one was pending already.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      (void)sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n > 0) {
    *off += static_cast<size_t>(n);
    return false;
  }
  // A full pipe or an interrupted write is tried again after the next poll; a write of nothing or
  // another error ends the input.
  return !(n < 0 && (err == EAGAIN || err == EINTR));
}

}  // namespace

std::string CommandOutcome::out_text() const { return decode_output_text(out); }
std::string CommandOutcome::err_text() const { return decode_output_text(err); }

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  return run_command_with_input(program, args, nullptr, timeout);
}

CommandOutcome run_command_with_input(const std::string& program, const std::vector<std::string>& args,
                                      const std::string* input, std::chrono::milliseconds timeout) {
  CommandOutcome res;
  // in_pipe stays at -1 without input, which leaves in_w invalid and out of the poll loop.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.error = os_error_text(errno);
    return res;
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.error = os_error_text(errno);
    return res;
  }
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    res.error = os_error_text(errno);
    return res;
  }
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (input)
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Own process group, so that a kill at the time limit reaches the program's children too;
  // default signal handling and an empty mask, whatever the service set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child holds its own copies now. Were the write ends kept open here, the reads would never
  // see the end of the output, and an open in_r would keep a write from failing with EPIPE.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  if (rc != 0) {
    // posix_spawnp returns the error number and does not report it through errno.
    res.error = os_error_text(rc);
    return res;
  }
  // Standard input is fed alongside the reads, so a program that answers before it has read
  // everything cannot hold us up; a program that stops reading ends our writing (EPIPE, with
  // SIGPIPE held back on this thread).
  size_t in_off = 0;
  if (in_w.valid()) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    // Closed at once for an empty text, so that the child reads end of file and does not wait for
    // input.
    if (input->empty()) in_w.reset();
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[65536];
  // Both outputs are drained together, since a child blocked on one full pipe would never finish
  // the other. A process the child leaves behind with an inherited output also keeps this loop
  // going until it closes it or time runs out.
  while (out_r.valid() || err_r.valid() || in_w.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd[3];
    int n = 0;
    if (out_r.valid()) pfd[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) pfd[n++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) pfd[n++] = {in_w.get(), POLLOUT, 0};
    // Capped so that a long timeout fits poll's int; a wait cut off this way just goes round
    // again.
    int wait_ms = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
    int pr = ::poll(pfd, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot wait on the pipes any more; end the child
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // below then returns 0 and retires it.
      if (!pfd[k].revents) continue;
      if (pfd[k].fd == in_w.get()) {
        if (write_some(in_w.get(), *input, &in_off) || in_off == input->size()) in_w.reset();
        continue;
      }
      UniqueFd& f = pfd[k].fd == out_r.get() ? out_r : err_r;
      std::string& sink = pfd[k].fd == out_r.get() ? res.out : res.err;
      ssize_t r = ::read(f.get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        f.reset();
      }
    }
  }

  int status = 0;
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it keeps the child from staying a
    // zombie. Output read before the kill remains in res.
    reap(pid, &status);
    res.kind = CommandOutcome::Kind::TimedOut;
    res.error = "timed out after " + std::to_string(timeout.count()) + "ms; killed";
    return res;
  }
  // Both pipes are at their end; the program has closed them and normally exits now. A
  // program that closed its output but keeps running is held to the same time limit.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid, &status);
      res.kind = CommandOutcome::Kind::TimedOut;
      res.error = "timed out after " + std::to_string(timeout.count()) + "ms; killed";
      return res;
    }
    ::usleep(2000);
  }
  res.kind = CommandOutcome::Kind::Finished;
  res.exit_code = exit_code_of(status);
  return res;
}

std::string format_arg_list(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (unsigned char c : args[i]) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\0': s += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            s += hex;
          } else {
            s += static_cast<char>(c);
          }
      }
    }
    s += '"';
  }
  s += "]";
  return s;
}

Status run_checked(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  CommandOutcome o = run_command(program, args, timeout);
  switch (o.kind) {
    case CommandOutcome::Kind::StartFailed: return fail("spawn " + program + ": " + o.error);
    case CommandOutcome::Kind::TimedOut: return fail(program + " " + format_arg_list(args) + " " + o.error);
    case CommandOutcome::Kind::Finished: break;
  }
  if (o.exit_code == 0) return {};
  // Some programs explain a failure on standard output, so that is used when standard error is
  // empty after trimming.
  std::string detail = o.err_text();
  if (detail.empty()) detail = o.out_text();
  return fail(program + " " + format_arg_list(args) + " failed: " + detail);
}

}  // namespace torvane::service
