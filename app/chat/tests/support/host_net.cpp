/*
 * Links a host namespace and a client namespace with the ip tool, then drives a chat host across
 * that link with whole HTTP calls or plain sockets. A HostNet has to exist first, because it lays
 * down the addresses and routes that the calls use. Raw callers connect with rawConnect, write
 * with sendAll and gather the answer with readToClose, which keeps the event loop turning so that
 * a host in this process can reply. The caller owns the descriptor, as no helper here closes it.
 */
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/tests/support/host_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "app/chat/host/chat_host_server.h"
#include "common/fs_util.h"

#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {

namespace {
// Turns a nonzero exit status into an exception, so setup ends at the first failed step and names
// it.
void must(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("setup failed: ") + what);
}
}  // namespace

HostNet::HostNet(const QStringList& clientAddrs) {
  hostV6 = ulaForVid(kHostVid);
  const std::string h = host.name();
  const std::string c = client.name();
  using torvane::testing::run_program;
  must(run_program({"ip", "-n", h, "link", "add", "vh", "type", "veth", "peer", "name", "vc", "netns", c}), "veth");
  // Linux drops global IPv6 addresses when an interface goes down; this setting lets them survive
  // clientLink(false).
  must(client.exec({"sysctl", "-q", "-w", "net.ipv6.conf.vc.keep_addr_on_down=1"}), "sysctl");
  // nodad skips duplicate address detection, so the address can be bound at once instead of
  // staying tentative for a while.
  must(host.exec({"ip", "addr", "add", hostV6.toStdString() + "/48", "dev", "vh", "nodad"}), "host v6");
  must(host.exec({"ip", "addr", "add", hostV4.toStdString() + "/16", "dev", "vh"}), "host v4");
  const std::string own = ulaForVid(kClientVid).toStdString();
  must(client.exec({"ip", "addr", "add", own + "/48", "dev", "vc", "nodad"}), "client v6");
  for (const QString& a : clientAddrs) {
    const bool v6 = a.contains(QLatin1Char(':'));
    must(client.exec({"ip", "addr", "add", a.toStdString() + (v6 ? "/128" : "/32"), "dev", "vc",
                      v6 ? "nodad" : "noprefixroute"}),
         "client addr");
  }
  must(host.exec({"ip", "link", "set", "vh", "up"}), "host up");
  // Last, because the routes it sets need the link up and the source address in place.
  clientLink(true);
}

void HostNet::clientLink(bool up) {
  must(client.exec({"ip", "link", "set", "vc", up ? "up" : "down"}), "link");
  // Routes over vc vanish when it goes down, so each "up" sets them again.
  if (!up) return;
  // Calls without a chosen source leave from the own device's address.
  client.exec({"ip", "-6", "route", "replace", hostV6.toStdString() + "/128", "dev", "vc", "src",
               ulaForVid(kClientVid).toStdString()});
  client.exec({"ip", "route", "replace", "100.64.0.0/16", "dev", "vc"});
}

// A socket stays in the namespace it was made in. The task starts running as soon as it is
// created, so its first part runs inside the namespace; the rest runs after leaving it.
HttpCallResult callFrom(const torvane::testing::Netns& ns, HttpCall call) {
  torvane::testing::ensureQtApp();
  std::optional<QCoro::Task<HttpCallResult>> task;
  {
    torvane::testing::EnterNetns in(ns);
    if (!in.ok()) throw std::runtime_error("cannot enter " + ns.name());
    task.emplace(httpCall(std::move(call)));
  }
  return torvane::testing::runTask(std::move(*task));
}

// The kernel reports kB: "VmRSS: 2048 kB" gives 2097152. The result is -1 when the line is absent.
int64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The destination alone picks the address family, so a given source must be of the same one.
int rawConnect(const torvane::testing::Netns& ns, const QString& source, const QString& dest, int rcvbuf) {
  const bool v6 = dest.contains(QLatin1Char(':'));
  const int fd = ns.socket_in(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Set before connecting, since the handshake already settles the window scaling.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage from{}, to{};
  socklen_t len = 0;
  auto fill = [&](const QString& a, sockaddr_storage& out, uint16_t port) {
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, a.toLatin1().constData(), &s6->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      ::inet_pton(AF_INET, a.toLatin1().constData(), &s4->sin_addr);
      len = sizeof(sockaddr_in);
    }
  };
  if (!source.isEmpty()) {
    fill(source, from, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0) throw std::runtime_error("bind");
  }
  fill(dest, to, kChatHostPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) throw std::runtime_error("connect");
  return fd;
}

bool sendAll(int fd, const QByteArray& bytes) {
  return torvane::write_all(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Never waits. POLLHUP and POLLERR can show up although only POLLIN is asked for; 0 means nothing
// is pending or poll failed.
int pollFlags(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

// Reads without blocking, as a blocking read would stall the loop the host answers on. When the
// limit passes, it returns whatever has arrived so far.
QByteArray readToClose(int fd, std::chrono::milliseconds limit) {
  QByteArray got;
  bool closed = false;
  torvane::testing::waitWithEvents(
      [&] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            got.append(buf, static_cast<qsizetype>(n));
            continue;
          }
          // An error such as a reset ends the wait just as an orderly close does.
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          return closed;
        }
      },
      limit);
  return got;
}

// "HTTP/1.1 404 Not Found" gives 404; a reply that starts otherwise gives 0.
int statusOf(const QByteArray& reply) {
  if (!reply.startsWith("HTTP/1.1 ")) return 0;
  return reply.mid(9, 3).toInt();
}

// The fixture owns the service: the reference ends when fx.svc is replaced, as a second call on
// the same fixture does.
ChatService& ownAccountHost(ChatFixture& fx) {
  fx.vid = kHostVid;
  FakeChatEnv e = fx.env();
  e.account->devices = [] {
    RemoteDevice d;
    d.virtualId = kClientVid;
    return std::vector<RemoteDevice>{d};
  };
  fx.svc = std::make_unique<ChatService>(e);
  torvane::testing::runTask(fx.svc->bindAccount(1));
  return *fx.svc;
}

}  // namespace torvane::app::chat::testing
