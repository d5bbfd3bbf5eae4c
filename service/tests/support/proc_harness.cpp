/*
 * Opens a loopback TCP connection, optionally from inside a network namespace, sends one request
 * and takes the bytes that come back before the peer closes as the reply. ipc_call runs
 * ipc_connect and then ipc_exchange on one descriptor, which the exchange closes on success and
 * failure alike. The log reader and the polling helper stand apart, and tests combine them with
 * ipc_call to wait for a log line or a first answer.
 */
#include "proc_harness.h"

#include "common/testing/checkout.h"
#include "service/src/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace torvane::testing {

const std::string& service_binary() {
  static const std::string path = torvane::testkit::binary_dir() + "/service/torvane_service";
  return path;
}

// The deadline is checked after an attempt, so even a zero timeout tries once. A refused connect
// is retried on a new socket after 20 ms, but a failure to create the socket ends the call at
// once.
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

bool ipc_exchange(int fd, const std::string& request, std::chrono::milliseconds timeout, std::string& reply) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  // The half-close marks the end of the request, while the reading side stays open for the reply.
  shutdown(fd, SHUT_WR);
  // Read straight into the reply's own memory, grown only when full.
  reply.resize(std::max<size_t>(reply.capacity(), 65536));
  size_t got = 0;
  ssize_t n;
  for (;;) {
    if (got == reply.size()) reply.resize(2 * reply.size());
    n = recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  reply.resize(got);
  close(fd);
  // Only an orderly end of stream counts as success. After a receive error `reply` still holds the
  // bytes that came before it.
  return n == 0;
}

std::optional<std::string> ipc_call(const Netns* ns, const std::string& request, uint16_t port,
                                    std::chrono::milliseconds timeout) {
  int fd = ipc_connect(ns, port, timeout);
  if (fd < 0) return std::nullopt;
  std::string reply;
  if (!ipc_exchange(fd, request, timeout, reply)) return std::nullopt;
  return reply;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string log_text() {
  // The folder is never deleted, so it outlives static destruction.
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
