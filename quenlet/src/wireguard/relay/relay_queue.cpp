/*
 * Hands byte frames from several threads to one taker through a deque guarded by mu_. Arrivals are
 * signalled in two ways: the condition variable serves a taker in pop_for, the eventfd one that
 * waits in relay_stream_wait beside a socket. The eventfd is raised when a frame enters an empty
 * queue or the queue closes, so a polling taker has to clear it first and drain the queue
 * afterwards.
 */
#include "quenlet/src/wireguard/relay/relay_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace torvane::quenlet {

RelayFrameQueue::RelayFrameQueue(size_t capacity)
    : cap_(capacity), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RelayFrameQueue::~RelayFrameQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RelayFrameQueue::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void RelayFrameQueue::clear_wake() {
  if (wake_fd_ < 0) return;
  uint64_t n = 0;
  (void)!::read(wake_fd_, &n, sizeof n);
}

RelayWake relay_stream_wait(int fd, bool stream_pending, const RelayFrameQueue& q, std::chrono::milliseconds timeout) {
  if (stream_pending) return RelayWake::Readable;
  pollfd p[2] = {{fd, POLLIN, 0}, {q.wake_fd(), POLLIN, 0}};
  int r = ::poll(p, q.wake_fd() >= 0 ? 2 : 1, int(timeout.count()));
  if (r <= 0) return r == 0 ? RelayWake::TimedOut : RelayWake::Readable;  // a poll error: let the read tell
  // The stream wins when both are ready. A hang-up or error also sets revents, and the read that
  // follows reports it.
  if (p[0].revents) return RelayWake::Readable;
  return RelayWake::Queued;
}

bool RelayFrameQueue::try_push(std::vector<uint8_t> frame) {
  bool was_empty = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    was_empty = q_.empty();
    q_.push_back(std::move(frame));
  }
  cv_.notify_one();
  if (was_empty) wake();
  return true;
}

std::optional<std::vector<uint8_t>> RelayFrameQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

bool RelayFrameQueue::take_into(std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  std::lock_guard lk(mu_);
  // The limit is tested before a frame is appended, so the last one may overshoot: with a limit of
  // 65536 and frames of 1500 bytes, 44 frames (66000 bytes) come out.
  while (!q_.empty() && out.size() < limit) {
    out.insert(out.end(), q_.front().begin(), q_.front().end());
    q_.pop_front();
  }
  return !out.empty();
}

std::optional<std::vector<uint8_t>> RelayFrameQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  // Closing ends the wait early, yet frames queued before it are still handed out.
  cv_.wait_for(lk, wait, [&] { return !q_.empty() || closed_; });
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
  wake();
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
