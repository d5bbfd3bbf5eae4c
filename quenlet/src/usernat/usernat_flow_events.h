#pragma once
// What the exit NAT's flow threads hand to its loop (host bytes, a host's close, UDP answers),
// and the eventfd that wakes the loop for them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"
#include "quenlet/src/usernat/usernat_flow_buffers.h"
#include "quenlet/src/usernat/usernat_packet.h"

namespace torvane::quenlet::usernat {

// The loop's eventfd, shared with whatever wakes it, so it stays open while any of them may.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }
  void wake() const {
    uint64_t one = 1;
    if (fd_) (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Takes the pending wake-ups.
  void drain() const {
    uint64_t v;
    if (fd_) (void)!::read(fd_.get(), &v, sizeof v);
  }

 private:
  UniqueFd fd_;
};
using WakerPtr = std::shared_ptr<const Waker>;

struct FlowEvent {
  enum Kind : uint8_t { TcpData = 0, TcpClosed = 1, UdpAnswer = 2 } kind;
  FlowKey key;
  FlowBytes data;
};

// Flow threads to the loop; unbounded (the TCP reader bounds itself with the backlog counter).
class EventQueue {
 public:
  explicit EventQueue(WakerPtr waker) : waker_(std::move(waker)) {}
  bool send(FlowEvent e) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    q_.push_back(std::move(e));
    if (q_.size() == 1) waker_->wake();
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
  WakerPtr waker_;
  std::mutex mu_;
  std::deque<FlowEvent> q_;
  bool closed_ = false;
};
using EventQueuePtr = std::shared_ptr<EventQueue>;

}  // namespace torvane::quenlet::usernat
