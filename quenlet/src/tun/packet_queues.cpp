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
    cv_.wait_for(lk, wait, [&] { return !q_.empty(); });
    waiting_ = false;
  }
  q_.swap(out);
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
