// The approval host and its hook among other local users: a second real user of the machine
// floods the loopback port with idle connections and large bodies while the owner's hook is
// answered, cannot open the hook's socket, and takes the port over once the host is gone
// without ever receiving the token.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "app/chat/ai/rule_approval.h"
#include "app/chat/ai/rule_hook_claude.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/local_user.h"

namespace torvane::app::chat {
namespace {

using torvane::testing::collectQueued;
using torvane::testing::LocalUser;
using torvane::testing::readByte;
using torvane::testing::relayQueued;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

// The host with a gate that lets every call run, its socket in the store's hook folder.
struct OwnerHost {
  QTemporaryDir store;
  std::unique_ptr<RuleApprovalHost> host;
  QString hookCommand;
  OwnerHost() {
    torvane::testing::ensureQtApp();
    // Others may pass through the store folder: the hook folder's own mode is what keeps them out.
    QFile::setPermissions(store.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ExeGroup | QFileDevice::ExeOther);
    RuleApprovalHost::Callbacks cb;
    cb.judge = [](const QString&, const QString&, const json&) { return GateVerdict{}; };
    cb.hookFolder = [this] { return std::optional<QString>(ClaudeHookAdapter::folderOf(store.path())); };
    host = std::make_unique<RuleApprovalHost>(cb);
    runTask(host->ensureStarted());
    hookCommand = install(host->socketPath());
  }
  // The hook as the engine runs it; empty `socket`: the loopback port.
  QString install(const QString& socket, const QString& key = QStringLiteral("t")) {
    ClaudeHookAdapter adapter;
    RuleHookInstall in{store.path(), host->endpoint(), host->token(), key, false, {}, socket};
    const QStringList args = runTask(adapter.install(in));
    QFile f(args.value(1));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const json settings = json::parse(f.readAll().toStdString());
    return QString::fromStdString(settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>());
  }
};

struct HookRun {
  int code = -1;
  QByteArray out, err;
  qint64 ms = 0;
};

// One pre-tool-use call through the hook as the engine makes it.
struct HookCall {
  QProcess p;
  QElapsedTimer t;
  explicit HookCall(const QString& command) {
    t.start();
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    p.waitForStarted();
    p.write(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
    p.closeWriteChannel();
  }
  // Its end, the event loop running while it waits.
  HookRun finish() {
    HookRun r;
    EXPECT_TRUE(waitWithEvents([&] { return p.state() == QProcess::NotRunning; }, 60s)) << "the hook did not end";
    r.ms = t.elapsed();
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
  }
};

HookRun runHook(const QString& command) { return HookCall(command).finish(); }

long statusKb(const char* key) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(static_cast<int>(std::strlen(key))).trimmed().split(' ')[0].toLong();
  }
  return -1;
}

int openFds() {
  return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

int connectTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

constexpr int kIdle = 1000;
constexpr int kLarge = 64;
constexpr size_t kLargeBody = 8 * 1024 * 1024;

// The stranger's flood: 1,000 idle connections and 64 posts of 8 MiB without a token, each one
// opened again as soon as the host closes it. Writes 'R' once every connection was opened.
struct Flood {
  uint16_t port;
  int ready;
  std::string head;
  std::vector<char> body;
  std::vector<pollfd> fds;
  std::vector<size_t> sent;
  char scratch[65536];
  Flood(uint16_t p, int readyFd) : port(p), ready(readyFd), body(kLargeBody, 'a'), fds(kIdle + kLarge), sent(kLarge) {
    head = "POST /hook/pretooluse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kLargeBody) + "\r\n\r\n";
  }
  int operator()() {
    for (int i = 0; i < kIdle + kLarge; ++i) open(i);
    if (::write(ready, "R", 1) != 1) return 3;
    while (true) {
      for (int i = 0; i < kIdle + kLarge; ++i) {
        fds[i].events = POLLIN | (i >= kIdle && sent[i - kIdle] < head.size() + body.size() ? POLLOUT : 0);
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 4;
      for (int i = 0; i < kIdle + kLarge; ++i) {
        const short ev = fds[i].revents;
        if (!ev) continue;
        bool closed = (ev & (POLLERR | POLLHUP)) != 0;
        if (!closed && (ev & POLLIN)) closed = ::read(fds[i].fd, scratch, sizeof scratch) <= 0;
        if (!closed && i >= kIdle && (ev & POLLOUT)) closed = !push(i - kIdle);
        if (closed) {
          ::close(fds[i].fd);
          open(i);
        }
      }
    }
  }
  void open(int i) {
    fds[i].fd = connectTcp(port);
    fds[i].revents = 0;
    if (i >= kIdle) sent[i - kIdle] = 0;
  }
  bool push(int k) {
    size_t& at = sent[k];
    const int fd = fds[kIdle + k].fd;
    while (at < head.size() + body.size()) {
      const bool inHead = at < head.size();
      const char* from = inHead ? head.data() + at : body.data() + (at - head.size());
      const size_t left = inHead ? head.size() - at : body.size() - (at - head.size());
      const ssize_t n = ::send(fd, from, left, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS);
    }
    return true;
  }
};

TEST(AppLocalApprovalHost, TheOwnersHookIsAnsweredWhileAnotherUserFloodsThePort) {
  LocalUser other;
  if (!other.ok()) GTEST_SKIP() << other.error();
  OwnerHost h;
  ASSERT_FALSE(h.host->socketPath().isEmpty());
  ASSERT_FALSE(h.hookCommand.isEmpty());
  // The other user cannot open the hook's socket at all.
  const QByteArray sockPath = QFile::encodeName(h.host->socketPath());
  const pid_t probe = other.start([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sockPath.constData(), static_cast<size_t>(sockPath.size()));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : (errno == EACCES ? 0 : 2);
  });
  EXPECT_EQ(other.wait(probe, 30s), 0) << "the other user reached the hook socket";

  const HookRun calm = runHook(h.hookCommand);
  ASSERT_EQ(calm.code, 0) << calm.err.toStdString();
  ASSERT_EQ(calm.out, "{}");
  const long rssBefore = statusKb("VmRSS:");
  const int fdsBefore = openFds();

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Flood flood(h.host->port(), pipeFds[1]);
  const pid_t flooder = other.start(flood);
  ASSERT_EQ(readByte(pipeFds[0], 60000), 'R') << "the flood did not get going";
  qint64 slowest = 0;
  long rssPeak = rssBefore;
  int fdsPeak = fdsBefore;
  for (int i = 0; i < 10; ++i) {
    // Let the flood work on the host between the calls.
    waitWithEvents([] { return false; }, 300ms);
    const HookRun r = runHook(h.hookCommand);
    EXPECT_EQ(r.code, 0) << "call " << i << ": " << r.err.toStdString();
    EXPECT_EQ(r.out, "{}") << "call " << i;
    slowest = std::max(slowest, r.ms);
    rssPeak = std::max(rssPeak, statusKb("VmRSS:"));
    fdsPeak = std::max(fdsPeak, openFds());
  }
  other.stop(flooder);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  RecordProperty("slowest_hook_ms", static_cast<int>(slowest));
  RecordProperty("rss_growth_kb", static_cast<int>(rssPeak - rssBefore));
  std::printf("owner's hook under the flood: slowest %lld ms; memory %ld -> %ld KiB; descriptors %d -> %d\n",
              static_cast<long long>(slowest), rssBefore, rssPeak, fdsBefore, fdsPeak);
  // The port serves a bounded number of connections, whatever the other user opens.
  EXPECT_LE(fdsPeak - fdsBefore, RuleApprovalHost::kMaxConnections + 16);
  // Bodies without a token are never read: the flood adds far less than one of them per connection.
  EXPECT_LT(rssPeak - rssBefore, 64 * 1024) << "KiB";
}

TEST(AppLocalApprovalHost, AHookWhoseHostIsGoneSendsNothingToWhoeverHoldsThePortNow) {
  LocalUser other;
  if (!other.ok()) GTEST_SKIP() << other.error();
  OwnerHost h;
  const QByteArray token = h.host->token().toLatin1();
  const uint16_t port = h.host->port();
  // The fixture shows the fault: a hook over the port alone would hand the squatter its token.
  const QString overPort = h.install({}, QStringLiteral("port"));
  ASSERT_FALSE(overPort.isEmpty());
  h.host.reset();

  int report[2], ask[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ask), 0);
  // The squatter binds the freed port and lets the kernel queue whatever comes.
  const pid_t squatter = other.start([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return 5;
    return relayQueued(fd, ask[0], report[1]);
  });
  ASSERT_EQ(readByte(report[0], 60000), 'B') << "the squatter could not bind the port";
  auto collect = [&] { return QByteArray::fromStdString(collectQueued(ask[1], report[0])); };

  const HookRun r = runHook(h.hookCommand);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, QByteArray(ClaudeHookAdapter::kFailText));
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_EQ(collect(), QByteArray()) << "the squatter received something";

  HookCall leak(overPort);
  QByteArray seen;
  waitWithEvents([&] { return (seen += collect()).contains(token); }, 60s);
  EXPECT_TRUE(seen.contains(token)) << "the fixture did not see the port-only hook";
  EXPECT_EQ(leak.finish().code, 2);
  other.stop(squatter);
  for (int fd : {report[0], report[1], ask[0], ask[1]}) ::close(fd);
}

}  // namespace
}  // namespace torvane::app::chat
