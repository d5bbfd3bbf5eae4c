// The exit NAT's state, its loop, its TCP and UDP flows and the reply pump.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quenlet/src/usernat/platform/kernel_stack.h"
#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/usernat/usernat_packet.h"
#include "quenlet/src/tun/packet_queues.h"

namespace torvane::quenlet::usernat {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- buffers of the flows ----

// Flow buffers are read into straight away: growing one leaves its new bytes uninitialised.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using FlowBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// One read of a TCP flow's connection, either side. Large reads travel on in buffers of the
// NAT's pool and go back to it once written: fresh buffers of that size would be faulted in and
// trimmed away again on every read. Reads shorter than kPooledRead are copied out instead.
constexpr size_t kFlowRead = 131072;
constexpr size_t kPooledRead = 16384;

// Only buffers of a full read are kept.
class FlowBufferPool {
 public:
  FlowBytes take() { return pool_.take(kFlowRead); }
  void give(FlowBytes b) {
    if (b.capacity() >= kFlowRead) pool_.give(std::move(b));
  }

 private:
  BasicBufferPool<FlowBytes> pool_{32};
};
using FlowBufferPoolPtr = std::shared_ptr<FlowBufferPool>;

// What a read of `n` bytes into `buf` hands on: a copy when short (`buf` is kept for the next
// read), else `buf` itself.
FlowBytes hand_on(FlowBytes& buf, size_t n) {
  if (n < kPooledRead) return FlowBytes(buf.begin(), buf.begin() + ptrdiff_t(n));
  buf.resize(n);
  return std::exchange(buf, {});
}

// ---- queues between the flow threads and the loop ----

struct FlowEvent {
  enum Kind : uint8_t { TcpData = 0, TcpClosed = 1, UdpAnswer = 2 } kind;
  FlowKey key;
  FlowBytes data;
};

// Flow threads to the loop; unbounded (the TCP reader bounds itself with the backlog counter),
// wakes the loop through its eventfd.
class EventQueue {
 public:
  explicit EventQueue(int wake_fd) : wake_fd_(wake_fd) {}
  bool send(FlowEvent e) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    q_.push_back(std::move(e));
    if (q_.size() == 1) wake(wake_fd_);
    return true;
  }
  std::deque<FlowEvent> take_all() {
    std::lock_guard<std::mutex> l(mu_);
    std::deque<FlowEvent> out;
    out.swap(q_);
    return out;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    q_.clear();
  }

 private:
  static void wake(int fd) {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  std::mutex mu_;
  std::deque<FlowEvent> q_;
  bool closed_ = false;
  int wake_fd_;
};
using EventQueuePtr = std::shared_ptr<EventQueue>;

// The loop to one TCP flow's writer thread: bounded in bytes, so a slow internet host slows
// the peer (the loop stops reading the peer's connection while it is full). It carries the
// NAT's read buffer pool to the flow's threads.
class WriterQueue {
 public:
  explicit WriterQueue(FlowBufferPoolPtr pool) : pool_(std::move(pool)) {}
  enum class End { None, PeerFin, Stop, Abort };
  struct Item {
    FlowBytes data;
    End end = End::None;
  };
  bool has_room() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_ < kWriterQueueBytes;
  }
  void push(Item it) {
    std::lock_guard<std::mutex> l(mu_);
    if (gone_) return;  // the writer has ended: dropped
    bytes_ += it.data.size();
    q_.push_back(std::move(it));
    cv_.notify_one();
  }
  // The next item; an Abort item once the loop has let the queue go.
  Item pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || released_; });
    if (q_.empty()) return Item{{}, End::Abort};
    Item it = std::move(q_.front());
    q_.pop_front();
    bytes_ -= it.data.size();
    return it;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void writer_gone() {
    std::lock_guard<std::mutex> l(mu_);
    gone_ = true;
    q_.clear();
    bytes_ = 0;
  }
  FlowBufferPool& pool() { return *pool_; }

 private:
  FlowBufferPoolPtr pool_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  size_t bytes_ = 0;
  bool released_ = false, gone_ = false;
};
using WriterQueuePtr = std::shared_ptr<WriterQueue>;

using Flag = std::shared_ptr<std::atomic<bool>>;

// Host bytes a TCP flow's reader has handed over and the loop has not yet passed to the stack.
// The reader waits while there are more than kReaderPauseBytes; the loop wakes it as it takes
// them below.
class Backlog {
 public:
  void added(int64_t n) { bytes_.fetch_add(n); }
  void taken(int64_t n) {
    if (bytes_.fetch_sub(n) - n <= kReaderPauseBytes && waiting_.load()) {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_one();
    }
  }
  bool has_room() const { return bytes_.load() <= kReaderPauseBytes; }
  // Waits for room, at most 5 ms (so that `closed` is seen soon as well).
  void wait_for_room(const Flag& closed) {
    std::unique_lock<std::mutex> l(mu_);
    waiting_.store(true);
    cv_.wait_for(l, std::chrono::milliseconds(5), [&] { return has_room() || closed->load(); });
    waiting_.store(false);
  }

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};
using BacklogPtr = std::shared_ptr<Backlog>;

// Flow threads of one NAT, counted so that their number stays bounded. A thread whose flow
// has ended waits a while for the next one before it ends (a few dozen at most), so a burst of
// new flows does not pay for a new thread each.
struct ThreadBudget {
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleWait{10};

  std::atomic<size_t> running{0};  // threads running a flow
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // flows handed to idle threads, not yet taken
  size_t idle = 0;                         // threads waiting for a flow
  bool closing = false;                    // the NAT is gone: idle threads end

  void close() {
    std::lock_guard<std::mutex> l(mu);
    closing = true;
    cv.notify_all();
  }
};
using ThreadBudgetPtr = std::shared_ptr<ThreadBudget>;

void flow_worker(const ThreadBudgetPtr& b, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    b->running.fetch_sub(1);
    std::unique_lock<std::mutex> l(b->mu);
    if (b->closing || b->idle >= ThreadBudget::kMaxIdle) return;
    ++b->idle;
    b->cv.wait_for(l, ThreadBudget::kIdleWait, [&] { return !b->jobs.empty() || b->closing; });
    --b->idle;
    // A flow handed over is taken even while closing: it was counted as started.
    if (b->jobs.empty()) return;
    job = std::move(b->jobs.front());
    b->jobs.pop_front();
  }
}

// A new detached thread running `job` and then later flows. Flow threads keep little on their
// stacks: a small one makes them cheap to start, and the system keeps many for reuse.
bool spawn_flow_worker(const ThreadBudgetPtr& budget, std::function<void()> job) {
  constexpr size_t kFlowThreadStack = 256 * 1024;
  struct Start {
    ThreadBudgetPtr budget;
    std::function<void()> job;
  };
  auto* start = new (std::nothrow) Start{budget, std::move(job)};
  if (!start) return false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  ::pthread_attr_setstacksize(&attr, kFlowThreadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = ::pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> st(static_cast<Start*>(arg));
        flow_worker(st->budget, std::move(st->job));
        return nullptr;
      },
      start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

// Starts `fn` on a flow thread counted in `budget` (an idle one, else a new detached one);
// false (nothing started) when the budget is spent or the system refuses a thread.
template <class F>
bool start_flow_thread(const ThreadBudgetPtr& budget, F fn) {
  if (budget->running.fetch_add(1) >= kMaxFlowThreads) {
    budget->running.fetch_sub(1);
    return false;
  }
  {
    std::lock_guard<std::mutex> l(budget->mu);
    if (budget->idle > budget->jobs.size()) {
      budget->jobs.emplace_back(std::move(fn));
      budget->cv.notify_one();
      return true;
    }
  }
  if (spawn_flow_worker(budget, std::function<void()>(std::move(fn)))) return true;
  budget->running.fetch_sub(1);
  return false;
}

int connect_host(const SocketAddr& dst) {
  int fd = ::socket(dst.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = dst.to_sockaddr(ss);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_all_or_fail(int fd, const FlowBytes& d, bool& failed) {
  size_t off = 0;
  while (off < d.size()) {
    ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      return;
    }
    off += size_t(n);
  }
}

// Writes the loop's buffers to the host connection. A peer's FIN half-closes the connection
// once everything before it is written; the end of the flow closes the sending side, and a
// flow that died (or a NAT that stopped) closes both sides so that the reader ends too.
void tcp_flow_writer(WriterQueuePtr q, int fd, Flag closed) {
  bool failed = false;
  for (;;) {
    WriterQueue::Item it = q->pop();
    if (!it.data.empty()) write_all_or_fail(fd, it.data, failed);
    q->pool().give(std::move(it.data));
    if (failed) break;
    if (it.end == WriterQueue::End::PeerFin) {
      ::shutdown(fd, SHUT_WR);
      continue;
    }
    if (it.end == WriterQueue::End::Stop) {
      ::shutdown(fd, SHUT_WR);
      break;
    }
    if (it.end == WriterQueue::End::Abort) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  if (failed) ::shutdown(fd, SHUT_RDWR);
  q->writer_gone();
  closed->store(true);
  ::close(fd);
}

void tcp_flow_thread(EventQueuePtr events, WriterQueuePtr writer, SocketAddr dst, Flag closed, BacklogPtr backlog,
                     FlowKey key, ThreadBudgetPtr budget) {
  int fd = connect_host(dst);
  if (fd < 0) {
    closed->store(true);
    writer->writer_gone();
    events->send(FlowEvent{FlowEvent::TcpClosed, key, {}});
    return;
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int second = ::dup(fd);
  bool writer_started = second >= 0 && start_flow_thread(budget, [writer, second, closed] {
                          tcp_flow_writer(writer, second, closed);
                        });
  if (!writer_started) {
    // This flow alone is dropped.
    if (second >= 0) ::close(second);
    writer->writer_gone();
    closed->store(true);
    events->send(FlowEvent{FlowEvent::TcpClosed, key, {}});
    ::close(fd);
    return;
  }
  // A buffer is held only while bytes are there to read: an idle flow keeps none.
  FlowBufferPool& pool = writer->pool();
  FlowBytes buf;
  for (;;) {
    if (backlog->has_room() || closed->load()) {
      if (buf.empty()) buf = pool.take();
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pool.give(std::exchange(buf, {}));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      backlog->added(n);
      if (!events->send(FlowEvent{FlowEvent::TcpData, key, hand_on(buf, size_t(n))})) break;
    } else {
      backlog->wait_for_room(closed);
    }
  }
  pool.give(std::move(buf));
  closed->store(true);
  events->send(FlowEvent{FlowEvent::TcpClosed, key, {}});
  ::close(fd);
}

void udp_flow_reader(EventQueuePtr events, Flag stop, std::shared_ptr<UdpSocket> sock, FlowKey key) {
  constexpr size_t kRead = 65535;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRead]);  // uninitialised, like the TCP reader's
  while (!stop->load()) {
    ssize_t n = ::recv(sock->fd(), buf.get(), kRead, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    if (!events->send(FlowEvent{FlowEvent::UdpAnswer, key, FlowBytes(buf.get(), buf.get() + n)}))
      break;
  }
}

std::string key_text(const SocketAddr& a) { return a.to_string(); }

SocketAddr sock_of(const IpAddr& ip, uint16_t port) {
  if (is_v4(ip)) return SocketAddr::v4(std::get<Ipv4Addr>(ip), port);
  return SocketAddr::v6(std::get<Ipv6Addr>(ip), port);
}

struct IpHash {
  KeyedHash h;
  size_t operator()(const IpAddr& a) const { return h(a); }
};

}  // namespace

// ---- flows ----

struct TcpFlow {
  WriterQueuePtr writer;
  std::deque<FlowBytes> backlog;
  size_t backlog_front = 0;  // bytes of backlog.front() already taken
  size_t backlog_bytes = 0;
  Flag closed;
  BacklogPtr backlog_count;
  int sock = -1;  // the stack's connection once accepted
  bool host_closed = false;
  bool peer_fin = false, fin_sent = false, dead = false;
  bool paused = false;  // reading stopped while the writer queue is full
  Clock::time_point opened;
};

struct UdpFlow {
  std::shared_ptr<UdpSocket> sock;
  Flag stop;
  Clock::time_point last;
};

class UsernatState {
 public:
  std::unique_ptr<platform::KernelStack> stack;
  int epfd = -1, wake_fd = -1;
  EventQueuePtr events;
  PacketSender reply;  // the UDP answers, to the pump
  int pump_wake = -1;  // wakes the pump for them
  std::vector<Packet> inbox;                 // packets taken off the channel in one pass
  std::vector<std::vector<uint8_t>> to_stack;  // the pass's TCP packets, into the stack together
  std::vector<FlowKey> to_start;               // flows the pass opened, their threads not started
  // Buffers for reads of the peers' connections, shared with the writers that give them back.
  FlowBufferPoolPtr read_buffers = std::make_shared<FlowBufferPool>();
  Clock::time_point start = Clock::now();
  std::unordered_map<FlowKey, TcpFlow, FlowKeyHash> tcp;
  std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> udp;
  std::unordered_map<int, FlowKey> by_fd;
  std::unordered_map<IpAddr, size_t, IpHash> per_peer;
  std::vector<FlowKey> dirty;
  std::vector<FlowKey> paused;  // flows that stopped reading their peer for a full writer queue
  ThreadBudgetPtr budget = std::make_shared<ThreadBudget>();
  LogSink log;
  uint64_t taken = 0;
  size_t refused = 0;
  std::thread pump;
  std::set<IpAddr> own;
  Clock::time_point own_at{}, last_check{}, last_limit_log{}, last_fd_log{};
  bool limit_logged = false, fd_logged = false;
  size_t fd_room = fd_room_for_flows();  // descriptors the flows may hold

  // A TCP flow holds two descriptors (the peer's connection and the host's), a UDP flow one.
  size_t flow_fds() const { return tcp.size() * 2 + udp.size(); }
  // What the open-file limit leaves for flows once the rest of the service has its share: at
  // its flow limits the NAT must not take the descriptors the IPC server and the data plane
  // need.
  static size_t fd_room_for_flows() {
    constexpr rlim_t kReserve = 512;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return rl.rlim_cur > kReserve * 2 ? size_t(rl.rlim_cur - kReserve) : size_t(rl.rlim_cur / 2);
  }

  void line(const std::string& s) const {
    if (log) log(s);
  }
  ~UsernatState();
};

namespace {

void refresh_own_addresses(UsernatState& st, Clock::time_point now) {
  if (st.own_at != Clock::time_point{} && now - st.own_at < 5s) return;
  st.own_at = now;
  st.own.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      st.own.insert(from_in_addr(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
    else if (i->ifa_addr->sa_family == AF_INET6)
      st.own.insert(from_in6_addr(reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr));
  }
  ::freeifaddrs(list);
}

// A new flow may open: its destination is one the NAT serves, and the peer and the NAT are
// below their limits.
bool may_open(UsernatState& st, const IpAddr& src, const IpAddr& dst, size_t fds, Clock::time_point now) {
  if (refused_destination(dst)) {
    ++st.refused;
    return false;
  }
  refresh_own_addresses(st, now);
  if (st.own.count(dst)) {
    ++st.refused;
    return false;
  }
  auto it = st.per_peer.find(src);
  size_t mine = it == st.per_peer.end() ? 0 : it->second;
  if (mine >= kMaxFlowsPerPeer || st.tcp.size() + st.udp.size() >= kMaxFlows) {
    ++st.refused;
    if (!st.limit_logged || now - st.last_limit_log >= 10s) {
      st.limit_logged = true;
      st.last_limit_log = now;
      st.line("usernat: flow limit reached for " + to_string(src) + " (" + std::to_string(mine) + " of " +
              std::to_string(kMaxFlowsPerPeer) + " per peer, " + std::to_string(st.tcp.size() + st.udp.size()) +
              " of " + std::to_string(kMaxFlows) + " in all) — new flows refused");
    }
    return false;
  }
  if (st.flow_fds() + fds > st.fd_room) {
    ++st.refused;
    if (!st.fd_logged || now - st.last_fd_log >= 10s) {
      st.fd_logged = true;
      st.last_fd_log = now;
      st.line("usernat: open-file limit reached (" + std::to_string(st.flow_fds()) + " of " +
              std::to_string(st.fd_room) + " descriptors for flows) — new flows refused");
    }
    return false;
  }
  return true;
}

void count_open(UsernatState& st, const IpAddr& src) { ++st.per_peer[src]; }
void count_close(UsernatState& st, const IpAddr& src) {
  auto it = st.per_peer.find(src);
  if (it != st.per_peer.end() && --it->second == 0) st.per_peer.erase(it);
}

void mark_dirty(UsernatState& st, const FlowKey& k) { st.dirty.push_back(k); }

// ---- TCP ----

void tcp_rule(UsernatState& st, Packet& pkt, const PeerPacket& pp, Clock::time_point now) {
  auto seg = parse_tcp(pkt, pp);
  if (!seg || !st.stack) return;
  if (pp.version == 6 && !st.stack->serves_v6()) return;
  if (refused_destination(pp.dst)) {
    if (seg->syn_only()) ++st.refused;
    return;
  }
  FlowKey key{sock_of(pp.src, seg->src_port), sock_of(pp.dst, seg->dst_port), Transport::Tcp};
  if (seg->syn_only() && !st.tcp.count(key)) {
    if (!may_open(st, pp.src, pp.dst, 2, now)) return;
    st.line("usernat: TCP flow " + key_text(key.src) + " -> " + key_text(key.dst));
    TcpFlow f;
    f.writer = std::make_shared<WriterQueue>(st.read_buffers);
    f.closed = std::make_shared<std::atomic<bool>>(false);
    f.backlog_count = std::make_shared<Backlog>();
    f.opened = now;
    // Its thread starts once the pass's packets are in the stack, so that the handshake's
    // answer does not wait for it.
    count_open(st, pp.src);
    st.tcp.emplace(key, std::move(f));
    st.to_start.push_back(key);
  }
  // Whatever trails the IP packet's own length stays out of the stack.
  pkt.resize(pp.l4_end);
  st.to_stack.push_back(std::move(pkt));
}

// Offers the stack's connection the backlog, run by run, until it takes no more.
void feed_backlog(TcpFlow& f, FlowBufferPool& pool) {
  if (f.sock < 0 || f.dead) return;
  while (!f.backlog.empty()) {
    auto& front = f.backlog.front();
    ssize_t n = ::send(f.sock, front.data() + f.backlog_front, front.size() - f.backlog_front,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) f.dead = true;
      return;
    }
    if (n == 0) return;
    f.backlog_front += size_t(n);
    f.backlog_bytes -= size_t(n);
    f.backlog_count->taken(n);
    if (f.backlog_front == front.size()) {
      pool.give(std::move(front));
      f.backlog.pop_front();
      f.backlog_front = 0;
    }
  }
}

void read_peer(TcpFlow& f, FlowBufferPool& pool) {
  if (f.sock < 0 || f.dead || f.peer_fin) return;
  f.paused = false;
  FlowBytes buf;
  for (;;) {
    if (!f.writer->has_room()) {
      f.paused = true;
      break;
    }
    if (buf.empty()) buf = pool.take();
    ssize_t n = ::recv(f.sock, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) f.dead = true;
      break;
    }
    if (n == 0) {
      f.peer_fin = true;
      f.writer->push({{}, WriterQueue::End::PeerFin});
      break;
    }
    f.writer->push({hand_on(buf, size_t(n)), WriterQueue::End::None});
  }
  pool.give(std::move(buf));
}

void remove_tcp(UsernatState& st, std::unordered_map<FlowKey, TcpFlow, FlowKeyHash>::iterator it) {
  TcpFlow& f = it->second;
  f.writer->push({{}, f.dead ? WriterQueue::End::Abort : WriterQueue::End::Stop});
  f.writer->release();
  if (f.sock >= 0) {
    ::epoll_ctl(st.epfd, EPOLL_CTL_DEL, f.sock, nullptr);
    st.by_fd.erase(f.sock);
    ::close(f.sock);
  }
  count_close(st, it->first.src.ip);
  st.tcp.erase(it);
}

// The threads of the flows the pass opened; a flow whose thread cannot start is dropped alone.
void start_pending_flows(UsernatState& st) {
  for (const auto& key : st.to_start) {
    auto it = st.tcp.find(key);
    if (it == st.tcp.end()) continue;
    TcpFlow& f = it->second;
    bool started = start_flow_thread(st.budget, [ev = st.events, w = f.writer, dst = key.dst, c = f.closed,
                                                 b = f.backlog_count, key, budget = st.budget] {
      tcp_flow_thread(ev, w, dst, c, b, key, budget);
    });
    if (!started) {
      ++st.refused;
      st.line("usernat: no thread for TCP flow " + key_text(key.src) + " -> " + key_text(key.dst) +
              " — flow dropped");
      f.dead = true;
      remove_tcp(st, it);
    }
  }
  st.to_start.clear();
}

void service_tcp(UsernatState& st, const FlowKey& key) {
  auto it = st.tcp.find(key);
  if (it == st.tcp.end()) return;
  TcpFlow& f = it->second;
  feed_backlog(f, *st.read_buffers);
  if (f.host_closed && f.backlog.empty() && f.sock >= 0 && !f.fin_sent && !f.dead) {
    ::shutdown(f.sock, SHUT_WR);
    f.fin_sent = true;
  }
  const bool was_paused = f.paused;
  read_peer(f, *st.read_buffers);
  if (f.paused && !was_paused) st.paused.push_back(key);
  if (f.dead || (f.fin_sent && f.peer_fin)) remove_tcp(st, it);
}

void adopt_connection(UsernatState& st, const platform::KernelStack::Accepted& a) {
  FlowKey key{a.peer, a.local, Transport::Tcp};
  auto it = st.tcp.find(key);
  if (it == st.tcp.end() || it->second.sock >= 0) {
    ::close(a.fd);  // no flow asked for it
    return;
  }
  it->second.sock = a.fd;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = a.fd;
  ::epoll_ctl(st.epfd, EPOLL_CTL_ADD, a.fd, &ev);
  st.by_fd.emplace(a.fd, key);
  mark_dirty(st, key);
}

void tcp_event(UsernatState& st, FlowEvent& e) {
  auto it = st.tcp.find(e.key);
  if (it == st.tcp.end()) return;
  TcpFlow& f = it->second;
  if (e.kind == FlowEvent::TcpData) {
    f.backlog_bytes += e.data.size();
    f.backlog.push_back(std::move(e.data));
  } else {
    f.host_closed = true;
  }
  mark_dirty(st, e.key);
}

// ---- UDP ----

void udp_rule(UsernatState& st, std::span<const uint8_t> pkt, const PeerPacket& pp, Clock::time_point now) {
  auto dg = parse_udp(pkt, pp);
  if (!dg) return;
  std::vector<uint8_t> payload(dg->payload.begin(), dg->payload.end());
  if (dg->dst_port == 53) clamp_dns_edns_payload(payload);
  FlowKey key{sock_of(pp.src, dg->src_port), sock_of(pp.dst, dg->dst_port), Transport::Udp};
  auto it = st.udp.find(key);
  if (it == st.udp.end()) {
    if (!may_open(st, pp.src, pp.dst, 1, now)) return;
    st.line("usernat: UDP flow " + key_text(key.src) + " -> " + key_text(key.dst));
    const bool v4 = key.dst.is_v4();
    int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    auto sock = std::make_shared<UdpSocket>(fd);
    SocketAddr any = v4 ? SocketAddr::v4(Ipv4Addr{}, 0) : SocketAddr::v6(Ipv6Addr{}, 0);
    sockaddr_storage ss{};
    socklen_t len = any.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    len = key.dst.to_sockaddr(ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    timeval tv{0, 500000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (!start_flow_thread(st.budget, [ev = st.events, stop, sock, key] { udp_flow_reader(ev, stop, sock, key); })) {
      ++st.refused;
      st.line("usernat: no thread for UDP flow " + key_text(key.src) + " -> " + key_text(key.dst) +
              " — flow dropped");
      return;
    }
    count_open(st, pp.src);
    it = st.udp.emplace(key, UdpFlow{sock, stop, now}).first;
  }
  it->second.last = now;
  (void)::send(it->second.sock->fd(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void udp_answer(UsernatState& st, const FlowEvent& e, Clock::time_point now) {
  if (auto it = st.udp.find(e.key); it != st.udp.end()) it->second.last = now;
  if (auto p = build_udp_answer(e.key, e.data)) st.reply.send(std::move(*p));
}

void retire_idle_udp(UsernatState& st, Clock::time_point now) {
  size_t n = 0;
  for (auto it = st.udp.begin(); it != st.udp.end();) {
    if (now - it->second.last >= 60s) {
      it->second.stop->store(true);
      count_close(st, it->first.src.ip);
      it = st.udp.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  if (n) st.line("usernat: retired " + std::to_string(n) + " idle UDP flow(s)");
}

// Connections whose handshake with the peer never completed.
void reap_unaccepted(UsernatState& st, Clock::time_point now) {
  for (auto it = st.tcp.begin(); it != st.tcp.end();) {
    auto next = std::next(it);
    if (it->second.sock < 0 && now - it->second.opened >= 30s) {
      it->second.dead = true;
      remove_tcp(st, it);
    }
    it = next;
  }
}

void handle_packet(UsernatState& st, Packet& p, Clock::time_point now) {
  auto pp = classify_packet(p);
  if (!pp) return;
  if (pp->transport == kProtoTcp) tcp_rule(st, p, *pp, now);
  else if (pp->transport == kProtoUdp) udp_rule(st, p, *pp, now);
  // ICMP and every other transport: dropped.
}

// The stack's output, new connections and socket readiness. `timeout_ms` 0 polls.
bool poll_stack(UsernatState& st, int timeout_ms) {
  epoll_event evs[256];
  int n = ::epoll_wait(st.epfd, evs, 256, timeout_ms);
  bool work = false;
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == st.wake_fd) {
      uint64_t v;
      (void)!::read(st.wake_fd, &v, sizeof v);
      work = true;
      continue;
    }
    if (auto it = st.by_fd.find(fd); it != st.by_fd.end()) {
      mark_dirty(st, it->second);
      work = true;
      continue;
    }
    if (st.stack) {
      while (auto a = st.stack->accept_one(fd)) {
        work = true;
        if (a->fd >= 0) adopt_connection(st, *a);
      }
    }
  }
  return work;
}

// The reply pump: UDP answers off `rx` and what the stack sent, read straight off its device
// (a super-packet cut into its segments), handed to `cb` a batch at a time. Ends once `rx` is
// closed; `stack` (when there is one) outlives it.
void reply_pump(PacketReceiver rx, const platform::KernelStack* stack, const ReplyBatchCallback& cb, int wake) {
  constexpr size_t kReadsPerBatch = 8;
  rx.set_wake_fd(wake);
  std::vector<std::vector<uint8_t>> bufs(stack ? kReadsPerBatch : 0,
                                         std::vector<uint8_t>(quenlet::platform::kMaxSuperPacket));
  std::vector<std::vector<uint8_t>> arenas(bufs.size());
  std::vector<std::span<const uint8_t>> batch, segs;
  std::vector<Packet> answers;
  for (;;) {
    batch.clear();
    answers.clear();
    rx.take_all(answers);
    for (const auto& a : answers) batch.emplace_back(a);
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (!stack->read_segments(bufs[i], arenas[i], segs)) break;
      batch.insert(batch.end(), segs.begin(), segs.end());
    }
    if (!batch.empty()) {
      if (cb) cb(batch);
      continue;
    }
    if (rx.closed()) break;
    pollfd p[2] = {{wake, POLLIN, 0}, {stack ? stack->device_fd() : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) > 0 && (p[0].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
  }
}

void epoll_add(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

UsernatState::~UsernatState() {
  // The stack and its connections go without a word to the peers; every flow thread is told
  // to end; the last senders of the reply queue go, which ends the pump.
  events->close();
  budget->close();
  for (auto& [k, f] : tcp) {
    f.writer->release();
    if (f.sock >= 0) ::close(f.sock);
  }
  for (auto& [k, f] : udp) f.stop->store(true);
  tcp.clear();
  udp.clear();
  // The pump reads the stack's device: it ends first.
  reply.reset();
  if (pump_wake >= 0) {
    uint64_t one = 1;
    (void)!::write(pump_wake, &one, sizeof one);
  }
  if (pump.joinable()) pump.join();
  stack.reset();
  if (pump_wake >= 0) ::close(pump_wake);
  if (epfd >= 0) ::close(epfd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void UsernatStateDeleter::operator()(UsernatState* s) const { delete s; }

UsernatStatePtr usernat_start(ReplyBatchCallback reply, LogSink log) {
  UsernatStatePtr st(new UsernatState());
  st->log = std::move(log);
  st->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  st->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_add(st->epfd, st->wake_fd);
  st->events = std::make_shared<EventQueue>(st->wake_fd);
  auto made = platform::KernelStack::create();
  if (made) {
    st->stack = std::move(*made);
    for (int fd : st->stack->listeners()) epoll_add(st->epfd, fd);
    std::string v6 = st->stack->serves_v6() ? "" : " (IPv4 only: " + st->stack->v6_error() + ")";
    st->line("usernat: started; TCP stack on " + st->stack->device() + v6);
  } else {
    st->line("usernat: started; TCP stack unavailable (" + made.error() +
             ") — only UDP is forwarded");
  }
  PacketChannel rq = make_packet_channel();
  st->reply = std::move(rq.sender);
  st->pump_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  st->pump = std::thread([rx = std::move(rq.receiver), stack = st->stack.get(), cb = std::move(reply),
                          wake = st->pump_wake]() mutable { reply_pump(std::move(rx), stack, cb, wake); });
  st->start = st->last_check = Clock::now();
  return st;
}

void usernat_loop(UsernatState& st, PacketReceiver& rx, const StopFlag& stop) {
  rx.set_wake_fd(st.wake_fd);
  bool work = true;
  for (;;) {
    if (!stop || stop->load()) {
      rx.reset();
      break;
    }
    // Waits at most 2 ms when the previous pass found nothing to do; any packet, event or
    // socket readiness ends the wait.
    work = poll_stack(st, work ? 0 : 2);
    Clock::time_point now = Clock::now();
    st.inbox.clear();
    if (size_t n = rx.take_all(st.inbox)) {
      work = true;
      st.taken += n;
      for (auto& p : st.inbox) handle_packet(st, p, now);
      if (st.stack && !st.to_stack.empty()) st.stack->write_packets(st.to_stack);
      rx.give_back(st.to_stack);
      rx.give_back(st.inbox);  // what did not go into the stack
      start_pending_flows(st);
    }
    for (auto& e : st.events->take_all()) {
      work = true;
      if (e.kind == FlowEvent::UdpAnswer) udp_answer(st, e, now);
      else tcp_event(st, e);
    }
    // Flows whose writer made room again are read on.
    std::erase_if(st.paused, [&](const FlowKey& k) {
      auto it = st.tcp.find(k);
      if (it == st.tcp.end() || !it->second.paused) return true;
      if (!it->second.writer->has_room()) return false;
      it->second.paused = false;  // read on; paused again (and listed) if it fills up again
      st.dirty.push_back(k);
      return true;
    });
    std::vector<FlowKey> dirty;
    dirty.swap(st.dirty);
    std::unordered_set<FlowKey, FlowKeyHash> seen;
    for (const auto& k : dirty)
      if (seen.insert(k).second) service_tcp(st, k);
    if (!dirty.empty()) work = true;
    if (now - st.last_check >= 5s) {
      st.last_check = now;
      retire_idle_udp(st, now);
      reap_unaccepted(st, now);
    }
  }
  st.line("usernat: stopped (" + std::to_string(st.taken) + " packet(s) taken, " + std::to_string(st.tcp.size()) +
          " TCP and " + std::to_string(st.udp.size()) + " UDP flow(s) open, " + std::to_string(st.refused) +
          " refused)");
}

uint64_t usernat_packets_taken(const UsernatState& st) { return st.taken; }

UsernatCounts usernat_counts(const UsernatState& st) {
  return {st.tcp.size(), st.udp.size(), st.budget->running.load(), st.refused, st.stack != nullptr};
}

}  // namespace torvane::quenlet::usernat
