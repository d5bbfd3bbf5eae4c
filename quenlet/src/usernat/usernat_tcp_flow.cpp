// TCP flows of the exit NAT: the host side on the flow threads, the stack side in the loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "quenlet/src/usernat/usernat_state.h"

namespace torvane::quenlet::usernat {

using namespace std::chrono_literals;

// ---- queues of one flow ----

bool WriterQueue::has_room() const {
  std::lock_guard<std::mutex> l(mu_);
  if (bytes_ < kWriterQueueBytes) return true;
  full_seen_ = true;
  return false;
}

void WriterQueue::push(Item it) {
  std::lock_guard<std::mutex> l(mu_);
  if (gone_) return;  // the writer has ended: dropped
  bytes_ += it.data.size();
  q_.push_back(std::move(it));
  cv_.notify_one();
}

WriterQueue::Item WriterQueue::pop() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !q_.empty() || released_; });
  if (q_.empty()) return Item{{}, End::Abort};
  Item it = std::move(q_.front());
  q_.pop_front();
  bytes_ -= it.data.size();
  if (full_seen_ && bytes_ < kWriterQueueBytes) {
    full_seen_ = false;
    room_->wake();
  }
  return it;
}

void WriterQueue::release() {
  std::lock_guard<std::mutex> l(mu_);
  released_ = true;
  cv_.notify_all();
}

void WriterQueue::writer_gone() {
  std::lock_guard<std::mutex> l(mu_);
  gone_ = true;
  q_.clear();
  bytes_ = 0;
  if (full_seen_) {
    full_seen_ = false;
    room_->wake();
  }
}

void Backlog::taken(int64_t n) {
  if (bytes_.fetch_sub(n) - n <= kReaderPauseBytes && waiting_.load()) {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_one();
  }
}

void Backlog::wait_for_room(const Flag& closed) {
  std::unique_lock<std::mutex> l(mu_);
  waiting_.store(true);
  cv_.wait_for(l, std::chrono::milliseconds(5), [&] { return has_room() || closed->load(); });
  waiting_.store(false);
}

bool HostSocket::hold(int fd) {
  std::lock_guard<std::mutex> l(mu_);
  if (gone_) return false;
  fd_ = fd;
  connecting_ = true;
  return true;
}

bool HostSocket::connected() {
  std::lock_guard<std::mutex> l(mu_);
  connecting_ = false;
  return !gone_;
}

void HostSocket::reader_ended() {
  {
    std::lock_guard<std::mutex> l(mu_);
    fd_ = -1;
    gone_ = true;
  }
  if (state_.fetch_or(kEnded) & kRetired) lingering_->fetch_sub(1);
}

void HostSocket::retire() {
  // Counted first, so the count never dips below the flows it holds.
  lingering_->fetch_add(1);
  if (state_.fetch_or(kRetired) & kEnded) lingering_->fetch_sub(1);
  std::lock_guard<std::mutex> l(mu_);
  gone_ = true;
  if (fd_ >= 0 && connecting_) ::shutdown(fd_, SHUT_RDWR);
}

void HostSocket::shut() {
  std::lock_guard<std::mutex> l(mu_);
  gone_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- the host side ----

namespace {

// Connects `fd` (non-blocking) to `dst` by `deadline`; false when it failed, timed out or was
// abandoned. The descriptor is blocking again afterwards (the writer writes blocking).
bool connect_by(int fd, const SocketAddr& dst, Clock::time_point deadline, HostSocket& host) {
  sockaddr_storage ss{};
  socklen_t len = dst.to_sockaddr(ss);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return false;
  while (rc != 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
    rc = 0;
  }
  // A connect that completed as the flow was removed counts as abandoned.
  if (!host.connected()) return false;
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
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
void tcp_flow_writer(const WriterQueuePtr& q, UniqueFd fd, const Flag& closed) {
  bool failed = false;
  for (;;) {
    WriterQueue::Item it = q->pop();
    if (!it.data.empty()) write_all_or_fail(fd.get(), it.data, failed);
    q->pool().give(std::move(it.data));
    if (failed) break;
    if (it.end == WriterQueue::End::PeerFin) {
      ::shutdown(fd.get(), SHUT_WR);
      continue;
    }
    if (it.end == WriterQueue::End::Stop) {
      ::shutdown(fd.get(), SHUT_WR);
      break;
    }
    if (it.end == WriterQueue::End::Abort) {
      ::shutdown(fd.get(), SHUT_RDWR);
      break;
    }
  }
  if (failed) ::shutdown(fd.get(), SHUT_RDWR);
  q->writer_gone();
  closed->store(true);
}

// Reads the host connection into the loop until it ends.
void read_host(const TcpFlowLink& l, int fd) {
  // A buffer is held only while bytes are there to read: an idle flow keeps none.
  FlowBufferPool& pool = l.writer->pool();
  FlowBytes buf;
  for (;;) {
    if (l.backlog->has_room() || l.closed->load()) {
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
      l.backlog->added(n);
      if (!l.events->send(FlowEvent{FlowEvent::TcpData, l.key, hand_on(buf, size_t(n))})) break;
    } else {
      l.backlog->wait_for_room(l.closed);
    }
  }
  pool.give(std::move(buf));
}

}  // namespace

void tcp_flow_thread(const TcpFlowLink& l) {
  {
    UniqueFd fd(::socket(l.key.dst.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Declared after `fd`, so the loop lets go of the descriptor before it is closed.
    struct LetGo {
      HostSocket& h;
      ~LetGo() { h.reader_ended(); }
    } let_go{*l.host};
    bool ok = fd && l.host->hold(fd.get()) && connect_by(fd.get(), l.key.dst, l.connect_deadline, *l.host);
    if (ok) {
      int one = 1;
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      UniqueFd second(::dup(fd.get()));
      ok = second &&
           l.threads->start([writer = l.writer, second = std::make_shared<UniqueFd>(std::move(second)),
                             closed = l.closed]() mutable { tcp_flow_writer(writer, std::move(*second), closed); });
      // Without a writer this flow alone is dropped.
      if (ok) read_host(l, fd.get());
    }
    if (!ok) l.writer->writer_gone();
    l.closed->store(true);
  }
  l.events->send(FlowEvent{FlowEvent::TcpClosed, l.key, {}});
}

// ---- the stack side, in the loop ----

namespace {

std::string key_text(const SocketAddr& a) { return a.to_string(); }

void mark_dirty(UsernatState& st, const FlowKey& k) { st.dirty.push_back(k); }

// Offers the stack's connection the backlog, run by run, until it takes no more.
void feed_backlog(TcpFlow& f, FlowBufferPool& pool) {
  if (!f.sock || f.dead) return;
  while (!f.backlog.empty()) {
    auto& front = f.backlog.front();
    ssize_t n = ::send(f.sock.get(), front.data() + f.backlog_front, front.size() - f.backlog_front,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) f.dead = true;
      return;
    }
    if (n == 0) return;
    f.backlog_front += size_t(n);
    f.backlog_bytes -= size_t(n);
    f.link.backlog->taken(n);
    if (f.backlog_front == front.size()) {
      pool.give(std::move(front));
      f.backlog.pop_front();
      f.backlog_front = 0;
    }
  }
}

void read_peer(TcpFlow& f, FlowBufferPool& pool) {
  if (!f.sock || f.dead || f.peer_fin) return;
  f.paused = false;
  FlowBytes buf;
  for (;;) {
    if (!f.link.writer->has_room()) {
      f.paused = true;
      break;
    }
    if (buf.empty()) buf = pool.take();
    ssize_t n = ::recv(f.sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) f.dead = true;
      break;
    }
    if (n == 0) {
      f.peer_fin = true;
      f.link.writer->push({{}, WriterQueue::End::PeerFin});
      break;
    }
    f.link.writer->push({hand_on(buf, size_t(n)), WriterQueue::End::None});
  }
  pool.give(std::move(buf));
}

void remove_tcp(UsernatState& st, std::unordered_map<FlowKey, TcpFlow, FlowKeyHash>::iterator it) {
  TcpFlow& f = it->second;
  f.link.writer->push({{}, f.dead ? WriterQueue::End::Abort : WriterQueue::End::Stop});
  f.link.writer->release();
  f.link.host->retire();
  if (f.sock) {
    ::epoll_ctl(st.epfd.get(), EPOLL_CTL_DEL, f.sock.get(), nullptr);
    st.by_fd.erase(f.sock.get());
  }
  count_close(st, it->first.src.ip);
  st.tcp.erase(it);
}

}  // namespace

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
    f.link = TcpFlowLink{st.events,
                         std::make_shared<WriterQueue>(st.read_buffers, st.waker),
                         std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<Backlog>(),
                         std::make_shared<HostSocket>(st.lingering),
                         st.threads,
                         key,
                         now + st.settings.tcp_open_deadline};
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

// The threads of the flows the pass opened; a flow whose thread cannot start is dropped alone.
void start_pending_flows(UsernatState& st) {
  for (const auto& key : st.to_start) {
    auto it = st.tcp.find(key);
    if (it == st.tcp.end()) continue;
    TcpFlow& f = it->second;
    if (!st.threads->start([link = f.link] { tcp_flow_thread(link); })) {
      ++st.refused;
      st.line("usernat: no thread for TCP flow " + key_text(key.src) + " -> " + key_text(key.dst) + " — flow dropped");
      f.dead = true;
      // No reader will end it: the flow's host side is over already.
      f.link.host->reader_ended();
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
  if (f.host_closed && f.backlog.empty() && f.sock && !f.fin_sent && !f.dead) {
    ::shutdown(f.sock.get(), SHUT_WR);
    f.fin_sent = true;
  }
  const bool was_paused = f.paused;
  read_peer(f, *st.read_buffers);
  if (f.paused && !was_paused) st.paused.push_back(key);
  if (f.dead || (f.fin_sent && f.peer_fin)) remove_tcp(st, it);
}

void adopt_connection(UsernatState& st, const platform::KernelStack::Accepted& a) {
  UniqueFd fd(a.fd);
  FlowKey key{a.peer, a.local, Transport::Tcp};
  auto it = st.tcp.find(key);
  if (it == st.tcp.end() || it->second.sock) return;  // no flow asked for it: closed
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd.get();
  ::epoll_ctl(st.epfd.get(), EPOLL_CTL_ADD, fd.get(), &ev);
  st.by_fd.emplace(fd.get(), key);
  it->second.sock = std::move(fd);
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

// Connections whose handshake with the peer never completed.
void reap_unaccepted(UsernatState& st, Clock::time_point now) {
  for (auto it = st.tcp.begin(); it != st.tcp.end();) {
    auto next = std::next(it);
    if (!it->second.sock && now - it->second.opened >= st.settings.tcp_open_deadline) {
      it->second.dead = true;
      remove_tcp(st, it);
    }
    it = next;
  }
}

void drop_all_tcp(UsernatState& st) {
  for (auto& [k, f] : st.tcp) {
    f.link.writer->release();
    f.link.host->shut();
  }
  st.tcp.clear();
  st.by_fd.clear();
}

}  // namespace torvane::quenlet::usernat
