// The exit NAT's loop: packets off the channel, the stack's connections, flow events and the
// housekeeping of flows, and the reply pump beside it.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <unordered_set>

#include "quenlet/src/usernat/usernat_state.h"

namespace torvane::quenlet::usernat {

using namespace std::chrono_literals;

namespace {

// How long the NAT waits for its flow threads as it goes (its own thread's release waits 3 s).
constexpr auto kFlowThreadsBound = 2s;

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

void handle_packet(UsernatState& st, Packet& p, Clock::time_point now) {
  auto pp = classify_packet(p);
  if (!pp) return;
  if (pp->transport == kProtoTcp)
    tcp_rule(st, p, *pp, now);
  else if (pp->transport == kProtoUdp)
    udp_rule(st, p, *pp, now);
  // ICMP and every other transport: dropped.
}

// The stack's output, new connections and socket readiness. `timeout_ms` 0 polls, -1 waits.
bool poll_stack(UsernatState& st, int timeout_ms) {
  epoll_event evs[256];
  int n = ::epoll_wait(st.epfd.get(), evs, 256, timeout_ms);
  bool work = false;
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == st.waker->fd()) {
      st.waker->drain();
      work = true;
      continue;
    }
    if (auto it = st.by_fd.find(fd); it != st.by_fd.end()) {
      st.dirty.push_back(it->second);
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
void reply_pump(PacketReceiver rx, const platform::KernelStack* stack, const ReplyBatchCallback& cb,
                const Waker& wake) {
  constexpr size_t kReadsPerBatch = 8;
  rx.set_wake_fd(wake.fd());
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
    pollfd p[2] = {{wake.fd(), POLLIN, 0}, {stack ? stack->device_fd() : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) > 0 && (p[0].revents & POLLIN)) wake.drain();
  }
}

void epoll_add(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

SocketAddr sock_of(const IpAddr& ip, uint16_t port) {
  if (is_v4(ip)) return SocketAddr::v4(std::get<Ipv4Addr>(ip), port);
  return SocketAddr::v6(std::get<Ipv6Addr>(ip), port);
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

// At its flow limits the NAT must not take the descriptors the IPC server and the data plane
// need.
size_t UsernatState::fd_room_for_flows() {
  constexpr rlim_t kReserve = 512;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return rl.rlim_cur > kReserve * 2 ? size_t(rl.rlim_cur - kReserve) : size_t(rl.rlim_cur / 2);
}

UsernatState::~UsernatState() {
  // The stack and its connections go without a word to the peers; every flow thread is told
  // to end and waited for; the last senders of the reply queue go, which ends the pump.
  events->close();
  drop_all_tcp(*this);
  drop_all_udp(*this);
  threads->close_and_join(Clock::now() + kFlowThreadsBound, log);
  // The pump reads the stack's device: it ends first. One let go keeps the stack it reads.
  reply.reset();
  pump_wake->wake();
  if (!pump.release(OwnedThread::kDefaultBound, log)) (void)stack.release();
  stack.reset();
}

void UsernatStateDeleter::operator()(UsernatState* s) const { delete s; }

UsernatStatePtr usernat_start(ReplyBatchCallback reply, LogSink log, UsernatSettings settings) {
  UsernatStatePtr st(new UsernatState());
  st->log = std::move(log);
  st->settings = settings;
  st->epfd.reset(::epoll_create1(EPOLL_CLOEXEC));
  epoll_add(st->epfd.get(), st->waker->fd());
  auto made = platform::KernelStack::create();
  if (made) {
    st->stack = std::move(*made);
    for (int fd : st->stack->listeners()) epoll_add(st->epfd.get(), fd);
    std::string v6 = st->stack->serves_v6() ? "" : " (IPv4 only: " + st->stack->v6_error() + ")";
    st->line("usernat: started; TCP stack on " + st->stack->device() + v6);
  } else {
    st->line("usernat: started; TCP stack unavailable (" + made.error() + ") — only UDP is forwarded");
  }
  PacketChannel rq = make_packet_channel();
  st->reply = std::move(rq.sender);
  st->pump = OwnedThread("", [rx = std::move(rq.receiver), stack = st->stack.get(), cb = std::move(reply),
                              wake = st->pump_wake](std::stop_token) mutable {
    reply_pump(std::move(rx), stack, cb, *wake);
  });
  st->start = st->last_check = Clock::now();
  return st;
}

void usernat_loop(UsernatState& st, PacketReceiver& rx, const StopFlag& stop) {
  rx.set_wake_fd(st.waker->fd());
  bool work = true;
  for (;;) {
    if (!stop || stop->load()) {
      rx.reset();
      break;
    }
    // Sleeps, after a pass that found nothing to do, until a packet, an event, socket
    // readiness, the stop or the next housekeeping.
    int wait_ms = 0;
    if (!work) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(st.last_check + st.settings.housekeeping -
                                                                Clock::now());
      wait_ms = int(std::max<int64_t>(until.count(), 0));
    }
    work = poll_stack(st, wait_ms);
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
      if (e.kind == FlowEvent::UdpAnswer)
        udp_answer(st, e, now);
      else
        tcp_event(st, e);
    }
    // Flows whose writer made room again are read on.
    std::erase_if(st.paused, [&](const FlowKey& k) {
      auto it = st.tcp.find(k);
      if (it == st.tcp.end() || !it->second.paused) return true;
      if (!it->second.link.writer->has_room()) return false;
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
    if (now - st.last_check >= st.settings.housekeeping) {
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
  return {st.tcp.size(), st.udp.size(), st.threads->running(), st.refused, st.stack != nullptr, st.lingering->load()};
}

}  // namespace torvane::quenlet::usernat
