/*
 * Hands frames on first in, first out, under one mutex, with the condition variable waking the
 * taker.
 */
#include "quenlet/src/wireguard/relay_queue.h"

namespace torvane::quenlet {

bool RelayFrameQueue::try_push(std::vector<uint8_t> frame) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(frame));
  }
  // Called after the lock is released, so the woken taker need not wait for this thread to let go
  // of it.
  cv_.notify_one();
  return true;
}

std::optional<std::vector<uint8_t>> RelayFrameQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

std::optional<std::vector<uint8_t>> RelayFrameQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return !q_.empty() || closed_; });
  // Frames pushed before close are still handed out; a closed queue gives nothing only once it is
  // empty.
  if (q_.empty()) return std::nullopt;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

void RelayFrameQueue::clear() {
  std::lock_guard lk(mu_);
  q_.clear();
}

void RelayFrameQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool RelayFrameQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t RelayFrameQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace torvane::quenlet
