/*
 * Passes datagrams and packets between threads through locked queues instead of real devices. A
 * UDP pair shares two lanes, each the outgoing side of one bind and the incoming side of the
 * other; send_to appends to a lane and receive blocks on it. MemoryTun keeps one queue per
 * direction under a single mutex and condition variable: inject feeds read, and write_packets
 * feeds take.
 */
#include "quenlet/src/wireguard/memory_io.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace torvane::quenlet {

namespace {

// One direction's datagrams and whether its receiving end was shut down.
struct MemoryLane {
  Mutex mu;
  std::condition_variable_any changed;
  std::deque<std::pair<SocketAddr, std::vector<uint8_t>>> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

class MemoryUdpBind final : public UdpBind {
 public:
  MemoryUdpBind(SocketAddr self, SocketAddr peer, std::shared_ptr<MemoryLane> in, std::shared_ptr<MemoryLane> out)
      : self_(self), peer_(peer), in_(std::move(in)), out_(std::move(out)) {}

  bool send_to(const uint8_t* data, size_t len, const SocketAddr& to) const override {
    if (!(to == peer_)) return true;  // nobody there: lost like on a network
    MutexLock lk(out_->mu);
    // A lane whose receiver has shut down swallows the datagram, and the sender still sees
    // success.
    if (out_->closed) return true;
    out_->queue.emplace_back(self_, std::vector<uint8_t>(data, data + len));
    out_->changed.notify_all();
    return true;
  }
  int send_run(bool, const SocketAddr& dest, const uint8_t* buf, size_t total, size_t segment) const override {
    // A zero segment would never advance the offset below, so the loop would not end.
    if (segment == 0) return 0;
    // Cuts the buffer into datagrams of segment bytes, the last one shorter: total 2500 with
    // segment 1200 sends 1200, 1200 and 100.
    for (size_t off = 0; off < total; off += segment) send_to(buf + off, std::min(segment, total - off), dest);
    return 0;
  }
  std::optional<CoalescedReceive> receive(bool, uint8_t* buf, size_t cap, int* error) const override {
    MutexLock lk(in_->mu);
    in_->changed.wait(lk, [&]() REQUIRES(in_->mu) { return in_->closed || !in_->queue.empty(); });
    CoalescedReceive r;
    // Shutdown yields an empty result, not nullopt, which is kept for errors.
    if (in_->closed) return r;
    auto [src, d] = std::move(in_->queue.front());
    in_->queue.pop_front();
    // The datagram has already left the queue, so one that doesn't fit is lost and the next call
    // gets the following one.
    if (d.size() > cap) {
      if (error) *error = EMSGSIZE;
      return std::nullopt;
    }
    std::memcpy(buf, d.data(), d.size());
    r.length = d.size();
    r.source = src;
    // An empty datagram reports segment 1, so a delivered datagram never carries a zero segment.
    r.segment = r.length ? r.length : 1;
    return r;
  }
  std::optional<SocketAddr> local_addr() const override { return self_; }
  bool is_v6() const override { return self_.is_v6(); }
  void shut_down() override {
    // Closes only the incoming lane; this bind can still send, and its peer can still receive.
    MutexLock lk(in_->mu);
    in_->closed = true;
    in_->queue.clear();
    in_->changed.notify_all();
  }

 private:
  SocketAddr self_, peer_;
  std::shared_ptr<MemoryLane> in_, out_;
};

}  // namespace

std::pair<UdpBindPtr, UdpBindPtr> memory_udp_pair(const SocketAddr& a, const SocketAddr& b) {
  auto to_a = std::make_shared<MemoryLane>(), to_b = std::make_shared<MemoryLane>();
  return {std::make_shared<MemoryUdpBind>(a, b, to_a, to_b), std::make_shared<MemoryUdpBind>(b, a, to_b, to_a)};
}

void MemoryTun::inject(Packet p) {
  MutexLock lk(mu_);
  to_plane_.push_back(std::move(p));
  // Readers of both directions wait on this one variable, so waking a single waiter could pick the
  // wrong one.
  changed_.notify_all();
}

std::optional<MemoryTun::Packet> MemoryTun::take(std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  if (!changed_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return !to_system_.empty(); })) return std::nullopt;
  Packet p = std::move(to_system_.front());
  to_system_.pop_front();
  return p;
}

Status MemoryTun::read(uint8_t* buf, size_t cap, platform::OffloadHeader& hdr, size_t& len) {
  hdr = {};
  len = 0;
  MutexLock lk(mu_);
  // An empty queue is success with len 0; read never waits, which is left to wait_readable.
  if (to_plane_.empty()) return {};
  Packet p = std::move(to_plane_.front());
  to_plane_.pop_front();
  if (p.size() > cap) return fail("packet larger than the read buffer");
  std::memcpy(buf, p.data(), p.size());
  len = p.size();
  return {};
}

void MemoryTun::wait_readable(std::chrono::nanoseconds timeout) {
  MutexLock lk(mu_);
  changed_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return !to_plane_.empty(); });
}

size_t MemoryTun::write_packets(std::vector<Packet>& pkts) {
  MutexLock lk(mu_);
  for (const auto& p : pkts) to_system_.push_back(p);
  changed_.notify_all();
  return pkts.size();
}

}  // namespace torvane::quenlet
