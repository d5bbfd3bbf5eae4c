#include "quenlet/src/usernat/usernat.h"

#include <chrono>
#include <string>
#include <thread>

namespace torvane::quenlet::usernat {

class PacketQueue {
 public:
  std::mutex mu;
  std::deque<Packet> q;
  size_t senders = 0;
  bool receiver_alive = true;
};

// ---- sender ----

PacketSender::PacketSender(std::shared_ptr<PacketQueue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard<std::mutex> l(q_->mu);
    ++q_->senders;
  }
}

PacketSender::PacketSender(const PacketSender& o) : PacketSender(o.q_) {}

PacketSender& PacketSender::operator=(const PacketSender& o) {
  if (this != &o) {
    PacketSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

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
  q_.reset();
}

bool PacketSender::send(Packet p) const {
  if (!q_) return false;
  std::lock_guard<std::mutex> l(q_->mu);
  if (!q_->receiver_alive) return false;
  q_->q.push_back(std::move(p));
  return true;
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
    q_->q.clear();
  }
  q_.reset();
}

std::optional<Packet> PacketReceiver::try_receive() {
  if (!q_) return std::nullopt;
  std::lock_guard<std::mutex> l(q_->mu);
  if (q_->q.empty()) return std::nullopt;
  Packet p = std::move(q_->q.front());
  q_->q.pop_front();
  return p;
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

UsernatHandle& UsernatHandle::operator=(UsernatHandle&& o) noexcept {
  if (this != &o) {
    usernat_request_stop(*this);
    sender = std::move(o.sender);
    stop = std::move(o.stop);
  }
  return *this;
}

UsernatHandle::~UsernatHandle() {
  // The flag first, so the thread never waits on a queue nobody feeds.
  usernat_request_stop(*this);
  sender.reset();
}

void usernat_request_stop(UsernatHandle& h) {
  if (h.stop) h.stop->store(true);
}

void forward_packet_to_channel(const PacketSender& sender, Packet p) { sender.send(std::move(p)); }

// ---- the NAT ----
//
// This NAT has no flow forwarding (user-space TCP/IP stack, UDP relaying, reply router): it
// honours the loop's contract and drops what it takes.

class UsernatState {
 public:
  ReplyCallback reply;
  LogSink log;
  uint64_t taken = 0;
};

void UsernatStateDeleter::operator()(UsernatState* s) const { delete s; }

UsernatStatePtr usernat_start(ReplyCallback reply, LogSink log) {
  UsernatStatePtr st(new UsernatState{std::move(reply), std::move(log), 0});
  if (st->log) st->log("usernat: started; no flow forwarding — internet-bound packets are dropped");
  return st;
}

void usernat_loop(UsernatState& st, PacketReceiver& rx, const StopFlag& stop) {
  for (;;) {
    if (!stop || stop->load()) {
      rx.reset();
      break;
    }
    bool work = false;
    while (auto p = rx.try_receive()) {
      work = true;
      ++st.taken;  // dropped: nothing forwards flows yet
    }
    if (!work) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (st.log) {
    st.log("usernat: stopped (" + std::to_string(st.taken) +
           " packet(s) taken, none forwarded: no flow forwarding)");
  }
}

uint64_t usernat_packets_taken(const UsernatState& st) { return st.taken; }

}  // namespace torvane::quenlet::usernat
