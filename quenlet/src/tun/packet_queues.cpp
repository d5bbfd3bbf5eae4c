/*
 * Passes packets between threads through bounded queues and provides a one-shot signal. Producers
 * append under a pipe's mutex, and the taker swaps the whole queue out in one step. With several
 * pipes a hash of the packet's flow picks the queue, which keeps each flow in order. One boolean
 * records a waiting taker, so a pipe is meant for a single taker at a time.
 */
#include "quenlet/src/tun/packet_queues.h"

namespace torvane::quenlet {

void PacketPipe::push(PacketBytes p) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    q_.push_back(std::move(p));
    // Read under the lock, so no wake-up is lost: a taker that arrives later finds the packet
    // before it would wait.
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
}

void PacketPipe::push_all(std::vector<PacketBytes>& ps) {
  if (ps.empty()) return;
  bool wake;
  {
    std::lock_guard lk(mu_);
    for (auto& p : ps) {
      if (q_.size() >= cap_)
        dropped_.fetch_add(1, std::memory_order_relaxed);
      else
        q_.push_back(std::move(p));
    }
    wake = waiting_;
  }
  ps.clear();
  if (wake) cv_.notify_one();
}

void PacketPipe::take_all(std::vector<PacketBytes>& out, std::chrono::milliseconds wait) {
  out.clear();
  std::unique_lock lk(mu_);
  if (q_.empty()) {
    waiting_ = true;
    // The predicate absorbs spurious wake-ups; after a timeout the queue is still empty and so is
    // `out`.
    cv_.wait_for(lk, wait, [&] { return !q_.empty(); });
    waiting_ = false;
  }
  q_.swap(out);
}

AdapterPipes::AdapterPipes(size_t writers, size_t capacity) : buffers_(capacity) {
  for (size_t i = 0; i < std::max<size_t>(writers, 1); ++i) pipes_.push_back(std::make_unique<PacketPipe>(capacity));
}

size_t AdapterPipes::pipe_of(const PacketBytes& p) const {
  const size_t n = pipes_.size();
  if (n == 1 || p.empty()) return 0;
  // FNV-1a over the bytes that name the flow.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](size_t at, size_t len) {
    for (size_t i = at; i < at + len && i < p.size(); ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  const unsigned version = p[0] >> 4;
  size_t ports = 0;  // where the ports are, 0 for none
  if (version == 4 && p.size() >= 20) {
    mix(9, 1);   // protocol
    mix(12, 8);  // addresses
    const size_t ihl = size_t(p[0] & 15) * 4;
    // Only the first fragment carries ports, so hashing them would send one datagram's fragments
    // to different pipes. The mask 0x3f keeps the more-fragments bit and the offset's high bits
    // but ignores don't-fragment (0x40).
    const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments or an offset
    if (!fragment && (p[9] == 6 || p[9] == 17)) ports = ihl;
  } else if (version == 6 && p.size() >= 40) {
    mix(6, 1);   // next header
    mix(8, 32);  // addresses
    if (p[6] == 6 || p[6] == 17) ports = 40;
  } else {
    return 0;  // not a packet whose flow can be told
  }
  if (ports && ports + 4 <= p.size()) mix(ports, 4);
  return size_t((h ^ (h >> 32)) % n);
}

void AdapterPipes::push(PacketBytes p) {
  // The pipe is chosen before the move, which leaves `p` without its bytes.
  const size_t i = pipe_of(p);
  pipes_[i]->push(std::move(p));
}

void AdapterPipes::push_all(std::vector<PacketBytes>& ps) {
  if (pipes_.size() == 1) {
    pipes_[0]->push_all(ps);
    return;
  }
  // The inner vectors are emptied by each pipe's push_all, so only their capacity lasts from call
  // to call.
  thread_local std::vector<std::vector<PacketBytes>> split;
  split.resize(pipes_.size());
  for (auto& p : ps) {
    const size_t i = pipe_of(p);
    split[i].push_back(std::move(p));
  }
  ps.clear();
  for (size_t i = 0; i < pipes_.size(); ++i) pipes_[i]->push_all(split[i]);
}

void AdapterPipes::take_all(size_t writer, std::vector<PacketBytes>& out, std::chrono::milliseconds wait) {
  pipes_[writer]->take_all(out, wait);
}

uint64_t AdapterPipes::dropped() const {
  uint64_t n = 0;
  for (const auto& p : pipes_) n += p->dropped();
  return n;
}

void ProbeSignal::fire() {
  {
    std::lock_guard lk(mu);
    fired = true;
  }
  cv.notify_all();
}

bool ProbeSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, d, [&] { return fired; });
}

}  // namespace torvane::quenlet
