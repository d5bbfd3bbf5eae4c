#include "service/src/ipc/ipc_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/fs_util.h"
#include "common/json_writer.h"
#include "common/log_throttle.h"
#include "common/unique_fd.h"
#include "service/src/ipc/client_check.h"
#include "service/src/ipc/dispatcher.h"
#include "service/src/log.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

namespace {

using Clock = std::chrono::steady_clock;

// After a request at least this large the allocator hands its free memory back to the system:
// left to itself it keeps the memory of a burst of large requests in its per-thread arenas.
// Requests this large are also handled one at a time: a document of small values takes some
// twenty times its text while it is read, so sixteen of them at once would take gigabytes.
constexpr size_t kTrimAfterBytes = 1u << 20;

// Notices about refused or closed connections: at most one line per kind and uid every 10 s.
class Notices {
 public:
  enum Kind { Unidentified, Refused, Busy };
  explicit Notices(LogSink log) : throttle_(std::move(log)) {}

  void log(Kind kind, uid_t uid, std::string_view text) {
    throttle_.log(std::to_string(kind) + "/" + std::to_string(uid), text, [&](uint64_t held_back) {
      std::string who = kind == Unidentified ? "unidentified clients" : "uid " + std::to_string(uid);
      return "ipc: " + std::to_string(held_back) + " more connections of " + who + " " +
             (kind == Busy ? "closed" : "refused") + " in the meantime";
    });
  }

 private:
  LogThrottle throttle_;
};

// Connection threads. Each connection is served by a thread of its own; threads that finish
// a connection wait briefly for the next one instead of ending, so a busy port does not pay
// for a thread start per request. Each client uid has its own number of connections in service.
struct ConnPool {
  struct Conn {
    UniqueFd fd;
    IpcClientSocket client;
  };
  std::mutex mu;
  std::condition_variable cv;  // work available
  std::deque<Conn> queue;
  unsigned idle = 0;                            // threads waiting for work
  std::unordered_map<uid_t, unsigned> per_uid;  // queued or being served
  bool stopping = false;                        // the server is ending: threads leave
  std::vector<OwnedThread> workers;             // ended ones are reaped at the next start
  // Readable once the server ends: requests still being read are given up.
  UniqueFd stopped{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex large_request;  // held while a request of kTrimAfterBytes or more is handled
};

// Tells the connection threads to leave and waits for them, at most `bound` in all; one still
// serving past it is let go with a line.
void stop_workers(ConnPool& pool, std::chrono::milliseconds bound) {
  std::vector<OwnedThread> workers;
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    pool.stopping = true;
    workers.swap(pool.workers);
  }
  pool.cv.notify_all();
  if (pool.stopped) (void)!::eventfd_write(pool.stopped.get(), 1);
  const auto deadline = Clock::now() + bound;
  for (OwnedThread& t : workers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    t.release(std::max(left, std::chrono::milliseconds(0)), log_line);
  }
}

enum class ReadOutcome { Complete, TooLarge, TimedOut, Failed, Stopped };

// Reads to the end of stream, or until `stopped` becomes readable; the buffer grows only with
// what arrived.
ReadOutcome read_request(int fd, int stopped, std::string& buf, const IpcOptions& opts, int& err) {
  auto deadline = Clock::now() + opts.read_timeout;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadOutcome::TimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopped, POLLIN, 0}};
    int r = ::poll(p, stopped >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadOutcome::Failed;
    }
    if (r == 0) return ReadOutcome::TimedOut;
    if (stopped >= 0 && (p[1].revents & POLLIN)) return ReadOutcome::Stopped;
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

// A refused client gets its reply without a wait and the connection is closed; nothing it
// sent is read. The reply fits the fresh socket's send buffer, and this kernel delivers it
// even when the close resets the connection.
void refuse(UniqueFd conn, std::string_view text) {
  const int fd = conn.get();
  std::string reply = "{\"ok\":false,\"error\":";
  json::append_string(reply, text);
  reply += '}';
  ssize_t w;
  do {
    w = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  ::shutdown(fd, SHUT_WR);
}

void ipc_connection(ConnPool::Conn c, ConnPool& pool, ServiceShared& shared, const IpcOptions& opts, Notices& notices) {
  const int stopped = pool.stopped.get();
  const int fd = c.fd.get();
  size_t request_bytes = 0;
  try {
    auto allowed = ipc_client_check(c.client,
                                    [&](std::string_view text) { notices.log(Notices::Refused, c.client.uid, text); });
    if (!allowed) {
      refuse(std::move(c.fd), allowed.error());
      return;
    }
    std::string buf;
    int err = 0;
    ReadOutcome outcome = read_request(fd, stopped, buf, opts, err);
    request_bytes = buf.capacity();
    switch (outcome) {
      case ReadOutcome::Complete: {
        std::unique_lock<std::mutex> large(pool.large_request, std::defer_lock);
        if (buf.size() >= kTrimAfterBytes) large.lock();
        std::string reply = ipc_handle(buf, shared);
        std::string().swap(buf);
        if (large.owns_lock()) {
          ::malloc_trim(0);
          large.unlock();
          request_bytes = 0;  // trimmed already
        }
        if (!write_reply(fd, reply, err)) log_line("connection error: " + errno_text(err));
        reply_stock().give_text(std::move(reply));
        break;
      }
      case ReadOutcome::TooLarge: {
        std::string().swap(buf);
        std::string reply = malformed_reply("request larger than " + std::to_string(opts.max_request_bytes) + " bytes");
        if (write_reply(fd, reply, err)) linger_discard(fd);
        break;
      }
      case ReadOutcome::TimedOut:
        log_line("connection error: no end of request within " + std::to_string(opts.read_timeout.count() / 1000) +
                 " s");
        break;
      case ReadOutcome::Failed: log_line("connection error: " + errno_text(err)); break;
      case ReadOutcome::Stopped:  // the service is ending: closed unanswered
        break;
    }
  } catch (...) {
    auto ex = std::current_exception();
    service_panic_hook(ex);
    log_line("connection handler panicked: " + panic_payload_text(ex));
  }
  c.fd.reset();
  if (request_bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

}  // namespace

std::string malformed_reply(std::string_view why) {
  std::string out = "{\"ok\":false,\"error\":";
  json::append_string(out, "malformed request: " + std::string(why));
  out += '}';
  return out;
}

Status ipc_serve(ServiceSharedPtr shared, StopFlag stop, IpcOptions opts) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return fail(errno_text(errno));
  const int ls = listener.get();
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    int e = errno;
    return fail(errno_text(e) + " (os error " + std::to_string(e) + ")");
  }
  auto pool = std::make_shared<ConnPool>();
  auto notices = std::make_shared<Notices>(shared->log);
  timeval tv{static_cast<time_t>(opts.write_timeout.count() / 1000),
             static_cast<suseconds_t>((opts.write_timeout.count() % 1000) * 1000)};
  auto worker = [pool, shared, opts, tv, notices] {
    std::unique_lock<std::mutex> lk(pool->mu);
    for (;;) {
      ++pool->idle;
      bool got = pool->cv.wait_for(lk, std::chrono::seconds(10),
                                   [&] { return pool->stopping || !pool->queue.empty(); });
      --pool->idle;
      if (!got || pool->stopping) return;  // idle long enough, or the server ends
      ConnPool::Conn c = std::move(pool->queue.front());
      pool->queue.pop_front();
      lk.unlock();
      ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const uid_t uid = c.client.uid;
      ipc_connection(std::move(c), *pool, *shared, opts, *notices);
      lk.lock();
      auto it = pool->per_uid.find(uid);
      if (it != pool->per_uid.end() && --it->second == 0) pool->per_uid.erase(it);
    }
  };
  while (!stop->load()) {
    pollfd p{ls, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    // Take the waiting connections; the client is identified before anything else happens.
    for (int taken = 0; taken < 256 && !stop->load(); ++taken) {
      IpcPeer peer;
      socklen_t alen = sizeof peer.remote;
      UniqueFd fd(::accept4(ls, reinterpret_cast<sockaddr*>(&peer.remote), &alen, SOCK_CLOEXEC));
      if (!fd) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) log_line("accept error: " + errno_text(errno));
        break;
      }
      socklen_t llen = sizeof peer.local;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&peer.local), &llen);
      auto client = ipc_client_socket(peer);
      if (!client) {
        notices->log(Notices::Unidentified, static_cast<uid_t>(-1),
                     "ipc: refused a client that could not be identified: " + client.error());
        refuse(std::move(fd), ipc_unidentified_refusal());
        continue;
      }
      const unsigned cap = client->uid == 0 ? opts.max_root_connections : opts.max_connections_per_uid;
      bool spawn = false;
      unsigned in_service = 0;
      {
        std::lock_guard<std::mutex> lk(pool->mu);
        unsigned& n = pool->per_uid[client->uid];
        in_service = n;
        if (n < cap) {
          ++n;
          pool->queue.push_back({std::move(fd), *client});
          // A thread per connection in service: start one unless a waiting thread will take it.
          spawn = pool->idle < pool->queue.size();
        }
      }
      if (in_service >= cap) {
        notices->log(Notices::Busy, client->uid,
                     "ipc: closed a connection of uid " + std::to_string(client->uid) + ": " +
                         std::to_string(in_service) + " of its connections already in service");
        continue;  // closed with `fd`
      }
      if (spawn) {
        try {
          OwnedThread t = owned_thread("", [worker](std::stop_token) { worker(); });
          std::lock_guard<std::mutex> lk(pool->mu);
          std::erase_if(pool->workers, [](const OwnedThread& w) { return !w.running(); });
          pool->workers.push_back(std::move(t));
        } catch (const std::system_error& e) {
          panic(std::string("failed to spawn thread: ") + e.what());
        }
      } else {
        pool->cv.notify_one();
      }
    }
  }
  stop_workers(*pool, OwnedThread::kDefaultBound);
  return {};
}

}  // namespace torvane::service
