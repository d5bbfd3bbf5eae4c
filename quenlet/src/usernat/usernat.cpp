/*
 * Carries packets from many senders to one receiver through a shared, mutex-guarded PacketQueue,
 * and ties the NAT thread's life to its handle. Senders write the receiver's wake descriptor only
 * when the queue turns from empty to filled, so the receiver has to take everything each time it
 * wakes. Emptied buffers travel the other way through give_back() and return to callers of
 * send_all(). UsernatHandle stops the thread by setting the flag, waking the loop, dropping its
 * sender and then waiting.
 */
#include "quenlet/src/usernat/usernat.h"

#include <unistd.h>

namespace torvane::quenlet::usernat {

// State shared by both ends; `mu` guards every field. `senders` counts the live non-empty
// PacketSender objects, not threads.
class PacketQueue {
 public:
  std::mutex mu;
  std::deque<Packet> q;
  std::vector<Packet> spent;  // buffers given back by the receiver
  size_t senders = 0;
  bool receiver_alive = true;
  int wake_fd = -1;
};

namespace {
void wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
}  // namespace

// ---- sender ----

PacketSender::PacketSender(std::shared_ptr<PacketQueue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard<std::mutex> l(q_->mu);
    ++q_->senders;
  }
}

PacketSender::PacketSender(const PacketSender& o) : PacketSender(o.q_) {}

// The copy registers with the new queue before the old one is let go, so assigning between senders
// of one queue never brings its count to zero.
PacketSender& PacketSender::operator=(const PacketSender& o) {
  if (this != &o) {
    PacketSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays as it is: the registration moves along and the source, now empty, no longer
// gives one up.
PacketSender::PacketSender(PacketSender&& o) noexcept : q_(std::move(o.q_)) {}

PacketSender& PacketSender::operator=(PacketSender&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

PacketSender::~PacketSender() { reset(); }

void PacketSender::reset() {
  if (!q_) return;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    --q_->senders;
  }
  // Must come after the lock is released, since this may be the last reference and destroy the
  // mutex with the queue.
  q_.reset();
}

bool PacketSender::send(Packet p) const {
  if (!q_) return false;
  std::lock_guard<std::mutex> l(q_->mu);
  if (!q_->receiver_alive) return false;
  q_->q.push_back(std::move(p));
  if (q_->q.size() == 1) wake(q_->wake_fd);
  return true;
}

bool PacketSender::send_all(std::vector<Packet>& ps) const {
  if (ps.empty()) return true;
  bool ok = false;
  if (q_) {
    std::lock_guard<std::mutex> l(q_->mu);
    if (q_->receiver_alive) {
      const bool was_empty = q_->q.empty();
      for (auto& p : ps) q_->q.push_back(std::move(p));
      if (was_empty) wake(q_->wake_fd);
      ok = true;
      ps.clear();
      // `ps` was just cleared, so the swap hands the caller all returned buffers and leaves
      // `spent` empty. They still have their old sizes and contents.
      ps.swap(q_->spent);
    }
  }
  if (!ok) ps.clear();
  return ok;
}

void PacketSender::wake_receiver() const {
  if (!q_) return;
  std::lock_guard<std::mutex> l(q_->mu);
  wake(q_->wake_fd);
}

size_t PacketSender::queued() const {
  if (!q_) return 0;
  std::lock_guard<std::mutex> l(q_->mu);
  return q_->q.size();
}

// ---- receiver ----

PacketReceiver::PacketReceiver(std::shared_ptr<PacketQueue> q) : q_(std::move(q)) {}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

PacketReceiver::~PacketReceiver() { reset(); }

void PacketReceiver::reset() {
  if (!q_) return;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    q_->receiver_alive = false;
    // A later send must not write to a descriptor number that its owner may have closed and the
    // system reused.
    q_->wake_fd = -1;
    q_->q.clear();
  }
  q_.reset();
}

size_t PacketReceiver::take_all(std::vector<Packet>& out) {
  if (!q_) return 0;
  std::lock_guard<std::mutex> l(q_->mu);
  const size_t n = q_->q.size();
  for (auto& p : q_->q) out.push_back(std::move(p));
  q_->q.clear();
  return n;
}

void PacketReceiver::give_back(std::vector<Packet>& spent) {
  constexpr size_t kKeep = 1024;
  if (q_) {
    std::lock_guard<std::mutex> l(q_->mu);
    for (auto& p : spent) {
      if (q_->spent.size() >= kKeep) break;
      // Buffers without capacity save no allocation and would only use up the 1024 places.
      if (p.capacity() != 0) q_->spent.push_back(std::move(p));
    }
  }
  spent.clear();
}

// Packets already queued do not trigger a write to the new descriptor, so they have to be taken
// without waiting for one.
void PacketReceiver::set_wake_fd(int fd) {
  if (!q_) return;
  std::lock_guard<std::mutex> l(q_->mu);
  q_->wake_fd = fd;
}

bool PacketReceiver::closed() const {
  if (!q_) return true;
  std::lock_guard<std::mutex> l(q_->mu);
  return q_->senders == 0 && q_->q.empty();
}

PacketChannel make_packet_channel() {
  auto q = std::make_shared<PacketQueue>();
  return PacketChannel{PacketSender(q), PacketReceiver(q)};
}

// ---- handle ----

namespace {

void stop_and_wait(UsernatHandle& h) {
  // The flag first, so the thread never waits on a queue nobody feeds.
  usernat_request_stop(h);
  h.sender.reset();
  h.thread.release(OwnedThread::kDefaultBound, h.log);
}

}  // namespace

UsernatHandle& UsernatHandle::operator=(UsernatHandle&& o) noexcept {
  if (this != &o) {
    // The old thread is stopped before its members are overwritten; afterwards its stop flag and
    // sender would be out of reach.
    stop_and_wait(*this);
    sender = std::move(o.sender);
    stop = std::move(o.stop);
    thread = std::move(o.thread);
    log = std::move(o.log);
  }
  return *this;
}

UsernatHandle::~UsernatHandle() { stop_and_wait(*this); }

void usernat_request_stop(UsernatHandle& h) {
  if (h.stop) h.stop->store(true);
  h.sender.wake_receiver();
}

void forward_packet_to_channel(const PacketSender& sender, Packet p) { sender.send(std::move(p)); }

ReplyBatchCallback reply_each(ReplyCallback per_packet) {
  // An empty callback gives an empty batch callback, so a caller's test for one still works.
  if (!per_packet) return nullptr;
  return [cb = std::move(per_packet)](std::span<const std::span<const uint8_t>> batch) {
    for (auto p : batch) cb(Packet(p.begin(), p.end()));
  };
}

// The NAT itself is in usernat_loop.cpp and the flow files beside it.

}  // namespace torvane::quenlet::usernat
