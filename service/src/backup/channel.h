#pragma once
// An unbounded multi-producer channel with one receiver: blocking receive with a time limit,
// non-blocking receive, and both ends' disappearance seen by the other side (a send to a
// channel without receiver is refused; a receive on a channel without senders reports closed).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace torvane::service {

template <class T>
class Channel {
 public:
  enum class Got { Item, Empty, Closed };

  // Sending and receiving sides are counted by the callers through these.
  void add_sender() {
    std::lock_guard<std::mutex> lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void set_receiver(bool alive) {
    std::lock_guard<std::mutex> lk(mu_);
    receiver_ = alive;
    if (!alive) q_.clear();
  }

  // False when nobody receives; the item is then dropped.
  bool send(T item) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!receiver_) return false;
    q_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Every sender is gone: the receiver is asked to end.
  bool senderless() {
    std::lock_guard<std::mutex> lk(mu_);
    return senders_ == 0;
  }

  Got try_recv(T& out) {
    std::lock_guard<std::mutex> lk(mu_);
    return take(out);
  }

  Got recv_for(T& out, std::chrono::steady_clock::duration wait) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, wait, [&] { return !q_.empty() || senders_ == 0; });
    return take(out);
  }

 private:
  Got take(T& out) {
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got::Item;
    }
    return senders_ == 0 ? Got::Closed : Got::Empty;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  int senders_ = 0;
  bool receiver_ = true;
};

}  // namespace torvane::service
