/*
 * Gives tests a running share server, a raw TCP client, captured log lines and a way to run
 * programs. SetUp installs the log capture before the registry starts, so lines logged during
 * startup are kept, then waits for the port the server got. share() builds its URLs from that
 * port, and a Client connected to it gathers answer bytes over several reads.
 */
#include "talk/tests/support/share_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "talk/src/talk_log.h"

namespace tvd_test {

namespace fs = std::filesystem;
using namespace torvane::talk;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink holds its own pointer to the state, so the lines outlive the capture for as long as
  // the sink exists.
  auto s = state_;
  talk_log_set_sink([s](std::string_view line) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->lines.emplace_back(line);
  });
}

// Clears the sink rather than restoring an earlier one, so captures should not be nested.
LogCapture::~LogCapture() { talk_log_set_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->lines;
}

bool LogCapture::contains(const std::string& part) const { return count(part) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one. It works on a copy, so
// logging can go on meanwhile.
size_t LogCapture::count(const std::string& part) const {
  size_t n = 0;
  for (const auto& l : lines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

int run_command(const std::vector<std::string>& argv, std::string* out, int timeout_s, const std::string& input,
                const std::string& cwd) {
  int pipefd[2], infd[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
  // stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  if (pipe2(infd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    dup2(infd[0], 0);
    // 126 means the folder could not be entered, 127 below that the program could not be started,
    // as in a shell.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or read() would never report the end of output.
  close(pipefd[1]);
  close(infd[0]);
  if (!input.empty()) {
    // A program that exits without reading its input would otherwise end the test process with
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(infd[1], input.data(), input.size());
  }
  // The program sees end of input here, at once when `input` is empty.
  close(infd[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      // A killed program did not exit normally, so the result is -1, with the output gathered so
      // far still handed over.
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // A time-out or interrupted wait goes back to the deadline check, which decides whether to
    // kill.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = output;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Client::Client(uint16_t port, const std::string& addr) {
  fd_ = socket(addr.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

Client::~Client() { close(fd_); }

void Client::send(const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Client::read(const std::string& until, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // Looks first at bytes kept from earlier reads, so text that already arrived returns at once;
    // call clear() before waiting for the same text again.
    if (!until.empty() && got_.find(until) != std::string::npos) break;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // Set on end of stream or a receive error; running out of time leaves it false.
      closed_ = true;
      break;
    }
    got_.append(buf, static_cast<size_t>(n));
  }
  return got_;
}

std::string without_date(const std::string& answer) {
  size_t d = answer.find("\r\nDate: ");
  if (d == std::string::npos) return answer;
  // Starting at d + 2 skips the line break before Date and finds the one after it, which is kept:
  // "A\r\nDate: x\r\nB" becomes "A\r\nB".
  size_t end = answer.find("\r\n", d + 2);
  return answer.substr(0, d) + answer.substr(end);
}

void ShareServerFixture::SetUp() {
  log_ = std::make_unique<LogCapture>();
  data_ = std::make_unique<TempDir>("data");
  ShareRegistryOptions opts;
  // Port 0 lets the system pick a free one; wait_serving reports which.
  opts.listen = "127.0.0.1:0";
  opts.watch = false;
  reg_ = make_share_registry(data_->str(), opts);
  auto port = reg_->wait_serving(std::chrono::seconds(5));
  ASSERT_TRUE(port.has_value());
  port_ = *port;
}

void ShareServerFixture::TearDown() {
  // The registry goes first, while its data folder and the log capture still exist.
  reg_.reset();
  data_.reset();
  log_.reset();
}

std::string ShareServerFixture::share(const std::string& folder) {
  ShareRegisterArgs args;
  args.path = folder;
  auto st = share_register(*reg_, args);
  EXPECT_TRUE(st) << st.error();
  // The path is compared as text, so `folder` must be spelled as the registry lists it; without a
  // match the bare base URL comes back.
  for (const auto& row : share_list(*reg_))
    if (row.path == folder) return base() + "/" + row.name + "/";
  return base() + "/";
}

}  // namespace tvd_test
