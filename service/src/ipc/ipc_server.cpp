#include "service/src/ipc/ipc_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/fs_util.h"
#include "common/json_writer.h"
#include "service/src/log.h"

namespace torvane::service {

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads. Each connection is served by a thread of its own; threads that finish
// a connection wait briefly for the next one instead of ending, so a busy port does not pay
// for a thread start per request. At most `max` connections are in service at once.
struct ConnPool {
  struct Conn {
    int fd;
    IpcPeer peer;
  };
  std::mutex mu;
  std::condition_variable cv;       // work available
  std::condition_variable room_cv;  // a connection finished
  std::deque<Conn> queue;
  unsigned busy = 0;   // queued or being served
  unsigned idle = 0;   // threads waiting for work
};

enum class ReadOutcome { Complete, TooLarge, TimedOut, Failed };

ReadOutcome read_request(int fd, std::string& buf, const IpcOptions& opts, int& err) {
  auto deadline = Clock::now() + opts.read_timeout;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadOutcome::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadOutcome::Failed;
    }
    if (r == 0) return ReadOutcome::TimedOut;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return ReadOutcome::Failed;
    }
    if (n == 0) return ReadOutcome::Complete;
    if (buf.size() + static_cast<size_t>(n) > opts.max_request_bytes) return ReadOutcome::TooLarge;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool write_reply(int fd, const std::string& reply, int& err) {
  const char* p = reply.data();
  size_t n = reply.size();
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (w == 0) {
      err = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// After answering a request we did not read whole, let the reply reach the client
// before close() turns the unread bytes into a reset.
void linger_discard(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(1000);
  char sink[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void ipc_connection(int fd, ServiceSharedPtr shared, IpcOptions opts, IpcPeer peer) {
  try {
    std::string buf;
    int err = 0;
    switch (read_request(fd, buf, opts, err)) {
      case ReadOutcome::Complete: {
        std::string reply = ipc_dispatch(buf, *shared, peer);
        if (!write_reply(fd, reply, err)) log_line("connection error: " + errno_text(err));
        break;
      }
      case ReadOutcome::TooLarge: {
        std::string reply = malformed_reply("request larger than " +
                                            std::to_string(opts.max_request_bytes) + " bytes");
        if (write_reply(fd, reply, err)) linger_discard(fd);
        break;
      }
      case ReadOutcome::TimedOut:
        log_line("connection error: no end of request within " +
                 std::to_string(opts.read_timeout.count() / 1000) + " s");
        break;
      case ReadOutcome::Failed:
        log_line("connection error: " + errno_text(err));
        break;
    }
  } catch (...) {
    auto ex = std::current_exception();
    service_panic_hook(ex);
    log_line("connection handler panicked: " + panic_payload_text(ex));
  }
  ::close(fd);
}

}  // namespace

std::string malformed_reply(std::string_view why) {
  std::string out = "{\"ok\":false,\"error\":";
  json::append_string(out, "malformed request: " + std::string(why));
  out += '}';
  return out;
}

std::optional<std::string> ipc_serve(ServiceSharedPtr shared, StopFlag stop, IpcOptions opts) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ls < 0) return errno_text(errno);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    int e = errno;
    ::close(ls);
    return errno_text(e) + " (os error " + std::to_string(e) + ")";
  }
  auto pool = std::make_shared<ConnPool>();
  timeval tv{static_cast<time_t>(opts.write_timeout.count() / 1000),
             static_cast<suseconds_t>((opts.write_timeout.count() % 1000) * 1000)};
  auto worker = [pool, shared, opts, tv] {
    std::unique_lock<std::mutex> lk(pool->mu);
    for (;;) {
      ++pool->idle;
      bool got = pool->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !pool->queue.empty(); });
      --pool->idle;
      if (!got) return;  // idle long enough: let the thread end
      ConnPool::Conn c = pool->queue.front();
      pool->queue.pop_front();
      lk.unlock();
      // Per-connection set-up happens here, off the accept loop's serial path.
      socklen_t llen = sizeof c.peer.local;
      ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.peer.local), &llen);
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ipc_connection(c.fd, shared, opts, c.peer);
      lk.lock();
      --pool->busy;
      pool->room_cv.notify_one();
    }
  };
  while (!stop->load()) {
    {
      std::unique_lock<std::mutex> lk(pool->mu);
      if (pool->busy >= opts.max_connections) {
        pool->room_cv.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
    }
    pollfd p{ls, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    // Take every waiting connection, up to the cap.
    for (;;) {
      IpcPeer peer;
      socklen_t alen = sizeof peer.remote;
      int fd = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer.remote), &alen, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          log_line("accept error: " + errno_text(errno));
        break;
      }
      bool spawn = false, full = false;
      {
        std::lock_guard<std::mutex> lk(pool->mu);
        pool->queue.push_back({fd, peer});
        ++pool->busy;
        // A thread per connection in service: start one unless a waiting thread will take it.
        spawn = pool->idle < pool->queue.size();
        full = pool->busy >= opts.max_connections;
      }
      if (spawn) spawn_thread("", worker);
      else pool->cv.notify_one();
      if (full) break;
    }
  }
  ::close(ls);
  return std::nullopt;
}

}  // namespace torvane::service
