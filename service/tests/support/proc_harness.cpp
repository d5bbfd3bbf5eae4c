#include "proc_harness.h"

#include "service/src/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace torvane::testing {

namespace {
std::atomic<int> g_seq{0};

std::vector<char*> cargv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    auto a = cargv(argv);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string buf;
  char tmp[4096];
  ssize_t n;
  while ((n = read(pipefd[0], tmp, sizeof tmp)) > 0) buf.append(tmp, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = buf;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Netns::Netns(const std::string& tag) {
  name_ = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(g_seq++);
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
  std::thread t([&] {
    int nsfd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) result = socket(domain, type | SOCK_CLOEXEC, proto);
    close(nsfd);
  });
  t.join();
  return result;
}

Child Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& out_file, const Netns* ns) {
  std::vector<std::string> full;
  if (ns) full = {"ip", "netns", "exec", ns->name()};
  full.insert(full.end(), argv.begin(), argv.end());
  Child c;
  c.pid_ = fork();
  if (c.pid_ == 0) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    close_range(3, ~0U, 0);  // the child starts with only what we hand it
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    auto a = cargv(full);
    execvp(a[0], a.data());
    _exit(127);
  }
  return c;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }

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
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/torvane-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int ipc_connect(const Netns* ns, uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ns ? ns->socket_in(AF_INET, SOCK_STREAM, 0) : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> ipc_call(const Netns* ns, const std::string& request, uint16_t port,
                                    std::chrono::milliseconds timeout) {
  int fd = ipc_connect(ns, port, timeout);
  if (fd < 0) return std::nullopt;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return reply;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string log_text() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    service::log_init_in(d->path());
    return d;
  }();
  service::log_flush(std::chrono::seconds(2));
  return read_text(dir->path() + "/vesk_service.log");
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace torvane::testing
