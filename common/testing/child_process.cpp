/*
 * Starts programs and forked children, collects their output and turns wait statuses into exit
 * codes. The calls that run to completion read a pipe to its end before waiting, so a child with
 * much output cannot block on a full pipe. Child instead sends output to a file and keeps the pid
 * until wait reaps it or the destructor kills it.
 */
#include "common/testing/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "common/testing/netns.h"

extern char** environ;

namespace torvane::testkit {

namespace {

// The pointers reach into the strings of v, so v must stay alive and unchanged until the exec or
// spawn is done; the null entry ends the list.
std::vector<char*> cargv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child that exited with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

std::string read_all(int fd) {
  std::string buf;
  char tmp[4096];
  ssize_t n;
  while ((n = read(fd, tmp, sizeof tmp)) > 0) buf.append(tmp, static_cast<size_t>(n));
  return buf;
}

// Programs are started with posix_spawn, not fork: a fork marks every page of the test process
// copy-on-write, and each page the test writes afterwards faults once more, which cost more than
// the program run itself.
int run_program(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies on 1 and 2 lose close-on-exec, while the original pipe ends close when the program
  // starts.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  auto a = cargv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Our write end has to go, or read_all would never see the end of the stream.
  close(pipefd[1]);
  if (rc != 0) {
    // As a child that could not exec.
    close(pipefd[0]);
    if (out) out->clear();
    return 127;
  }
  std::string buf = read_all(pipefd[0]);
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = buf;
  return exit_code(st);
}

std::vector<std::string> http_file_server(const std::string& addr, int port, const std::string& dir) {
  static const char* const kServer = R"(
import functools,http.server as h,socketserver,sys
class S(h.ThreadingHTTPServer):
  def server_bind(self):
    socketserver.TCPServer.server_bind(self)
    self.server_name,self.server_port=self.server_address[:2]
S((sys.argv[1],int(sys.argv[2])),functools.partial(h.SimpleHTTPRequestHandler,directory=sys.argv[3])).serve_forever()
)";
  // With -c, Python puts "-c" in argv[0], so address, port and folder arrive as sys.argv 1 to 3.
  return {"python3", "-c", kServer, addr, std::to_string(port), dir};
}

int shell(const std::string& cmd, std::string* out) {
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

ChildResult run_in_child(const std::function<std::string()>& body) {
  ChildResult r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.output = "pipe failed";
    return r;
  }
  // The child works on a copy of our memory: what body changes there is lost, and just its text
  // and the exit code come back.
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    r.output = "fork failed";
    return r;
  }
  if (pid == 0) {
    close(p[0]);
    int code = 0;
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
      code = 3;
    }
    write_all(p[1], text);
    // _exit skips the exit handlers and the flush of stdio buffers copied from the parent, which
    // would otherwise run or print twice.
    _exit(code);
  }
  close(p[1]);
  r.output = read_all(p[0]);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = exit_code(st);
  return r;
}

Child Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& out_file, const Netns* ns) {
  std::vector<std::string> full;
  if (ns) full = {"ip", "netns", "exec", ns->name()};
  full.insert(full.end(), argv.begin(), argv.end());
  Child c;
  // The environment: ours with `env` over it. A program is found on our PATH; with a PATH of
  // its own it is started as before, by a fork that sets the environment and looks it up there.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Drops an inherited entry that env replaces: with HOME in env, our own HOME entry is left
    // out, so the name is not listed twice.
    if (!eq || !env.count(std::string(*e, static_cast<size_t>(eq - *e)))) envs.emplace_back(*e);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto a = cargv(full);
  auto ev = cargv(envs);
  if (!env.count("PATH")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // the child starts with only what we hand it
    int rc = posix_spawnp(&c.pid_, a[0], &fa, nullptr, a.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) return c;
  }
  // A PATH of the child's own, or a failed start (the child then exits 127).
  c.pid_ = fork();
  if (c.pid_ == 0) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Comes after the dup2 calls, as it closes fd too.
    close_range(3, ~0U, 0);
    // Must precede execvp, which searches the PATH set here.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(a[0], a.data());
    _exit(127);
  }
  return c;
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The source's pid becomes -1, so its destructor kills nothing.
Child::Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }

// Swapping hands our old child to o, whose destructor kills and reaps it if that has not happened
// yet.
Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(reaped_, o.reaped_);
  return *this;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return exit_code(st);
    }
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

}  // namespace torvane::testkit
