/*
 * Runs Qt work on the test's own thread and supplies the peers that the app core talks to. The two
 * waits pump the event loop so that coroutines and sockets make progress while a test blocks. One
 * peer is a socket server on a thread of its own, sharing a locked request list, atomics and the
 * reply callback with the test; the other is a Python process steered over a plain HTTP port. Both
 * peers throw when they cannot start, so a constructed one already has its port.
 */
#include "app_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/testing/checkout.h"

namespace torvane::testing {

using namespace std::chrono_literals;

void ensureQtApp() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps references to argc and argv for as long as it lives, so these must be
  // static and not locals.
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

namespace {
// The event loop exists before any test body starts a coroutine (tasks start eagerly).
struct QtAppEnvironment : ::testing::Environment {
  void SetUp() override { ensureQtApp(); }
};
// Registration happens during static initialisation, before main runs the tests, so no test
// program needs to call it.
const auto* kQtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);
}  // namespace

// There is no time limit, and the flag is a plain bool: it must be set by code that this thread's
// own event loop runs.
void runUntil(const bool& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool waitWithEvents(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  ensureQtApp();
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that came true during the last sleep still
  // counts, and a zero timeout still gives it one test.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending; the pause keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

FakeIpcServer::FakeIpcServer(std::function<std::string(const std::string&)> reply, uint16_t port)
    : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns. With port 0 the kernel picks one, and getsockname reads it back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake IPC server: bind");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll limit lets the thread notice stop_ within about 50 ms when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string req;
      char buf[65536];
      ssize_t n;
      // A client that never finishes its request (its loop has gone) does not hold up the stop.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) == 0) {
          if (stop_) break;
          continue;
        }
        // A read of 0 is the client's half-close, which marks the end of the request; there is no
        // length or delimiter to look for.
        if ((n = ::read(c, buf, sizeof buf)) <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // A request cut short by the stop is neither recorded nor answered.
      if (stop_) {
        ::close(c);
        break;
      }
      {
        // Recorded before the answer goes out, so a client that has its reply can already find the
        // request in requests(). The lock ends before reply_ runs, so the callback may call
        // requests() itself.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      // The callback runs on the server thread, so state it shares with the test needs its own
      // synchronisation.
      const std::string out = reply_(req);
      size_t off = 0;
      while (off < out.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return; a SIGPIPE would end the
        // whole test program.
        ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(c);
    }
  });
}

FakeIpcServer::~FakeIpcServer() {
  stop_ = true;
  // The join comes before the close because the thread still polls and accepts on fd_ until it
  // ends.
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> FakeIpcServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void stopChildren(std::initializer_list<Child*> children) {
  // Children are stopped one after another, so the order of the list is the order of shutdown.
  for (Child* c : children)
    if (c->pid() > 0) {
      c->signal(SIGTERM);
      if (!c->wait(20s)) c->signal(SIGKILL);
    }
}

uint16_t unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool writeRandomFile(const QString& path, qint64 bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  QByteArray chunk(1 << 16, Qt::Uninitialized);
  for (qint64 done = 0; done < bytes; done += chunk.size()) {
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    // The last piece is cut to size: for 100000 bytes the writes are 65536 and then 34464.
    const qint64 n = std::min<qint64>(chunk.size(), bytes - done);
    if (f.write(chunk.constData(), n) != n) return false;
  }
  return f.flush();
}

QByteArray fileSha256(const QString& path) {
  QFile f(path);
  // An unreadable file gives an empty result, while an empty file still gives 64 hex digits, so
  // the two can be told apart.
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result().toHex();
}

CoordStandin::CoordStandin() {
  const std::string script = torvane::testkit::source_dir() + "/standins/coord/coord_standin.py";
  const std::string out = dir_.path() + "/out.txt";
  child_ = Child::start({"python3", script, "--tls-dir", dir_.path() + "/tls", "--control-http-port", "0"}, {}, out);
  // Python and three openssl runs can take long on a loaded machine: wait for the line or the exit.
  std::optional<int> exited;
  const bool up = wait_until(
                      [&] {
                        std::string t = read_text(out);
                        if (t.find("listening ") != std::string::npos && t.find('\n') != std::string::npos) return true;
                        // An early exit ends the wait at once instead of using up the 120 s, and
                        // the recorded code then makes `up` false.
                        exited = child_.wait(0ms);
                        return exited.has_value();
                      },
                      120s) &&
                  !exited;
  if (!up) throw std::runtime_error("coordination stand-in did not start: " + read_text(out));
  const std::string t = read_text(out);
  // The offsets 10 and 8 are the lengths of "listening " and "control "; stoi stops at the first
  // character that is not a digit.
  port_ = static_cast<uint16_t>(std::stoi(t.substr(t.find("listening ") + 10)));
  control_port_ = static_cast<uint16_t>(std::stoi(t.substr(t.find("control ") + 8)));  // printed before
}

CoordStandin::~CoordStandin() {
  child_.signal(SIGTERM);
  child_.wait(5s);
}

QString CoordStandin::baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
QString CoordStandin::caFile() const { return QString::fromStdString(dir_.path() + "/tls/ca.pem"); }

// One POST to the stand-in's plain control port, answered and closed within 30 s.
nlohmann::json CoordStandin::control(const std::string& path, const nlohmann::json& body) {
  const std::string payload = body.dump();
  // "Connection: close" makes the end of the stream the end of the reply, so the reading loop
  // needs no length.
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\n\r\n" + payload;
  // It always throws; the json return type only lets callers write `return fail(...)`.
  auto fail = [&](const std::string& why) -> nlohmann::json {
    throw std::runtime_error("stand-in control " + path + ": " + why);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + std::string(strerror(errno)));
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(control_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t off = 0; sent && off < request.size();) {
    ssize_t w = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0)
      sent = false;
    else
      off += static_cast<size_t>(w);
  }
  char buf[65536];
  ssize_t n = 0;
  while (sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (!sent || n < 0) return fail(std::string("no answer: ") + strerror(err));
  const size_t head = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return fail("not an HTTP answer: " + reply);
  // The body starts 4 past the blank line's position: in "HTTP/1.1 200 OK\r\n\r\n{}" head is 15
  // and the body is at 19. The status code is not looked at; only a body that is not JSON fails.
  auto j = nlohmann::json::parse(reply.substr(head + 4), nullptr, false);
  if (j.is_discarded()) return fail(reply);
  return j;
}

nlohmann::json CoordStandin::takeRequests() { return control("/test/requests")["requests"]; }

EnterNetns::EnterNetns(const Netns& ns) {
  // setns moves only the calling thread, so the way back is taken from thread-self, not from the
  // process.
  self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  // The thread itself holds the namespace once it is in it, so the descriptor is no longer needed.
  if (fd >= 0) ::close(fd);
}

EnterNetns::~EnterNetns() {
  ::setns(self_, CLONE_NEWNET);
  ::close(self_);
}

}  // namespace torvane::testing
