#pragma once
// Hand-over utilities between the data plane's threads: a bounded frame queue, a bounded packet
// pipe and a one-shot signal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "common/ip_addr.h"
#include "quenlet/src/wireguard/crypto.h"

namespace torvane::quenlet {

// A bounded queue of packets handed from one thread to another; a full queue drops the packet,
// as a full adapter queue would.
class PacketPipe {
 public:
  explicit PacketPipe(size_t capacity) : cap_(capacity) {}
  void push(wg::Bytes p);
  // Several at once, with one wake-up; what does not fit is dropped. Empties `ps`.
  void push_all(std::vector<wg::Bytes>& ps);
  // Everything queued, waiting up to `wait` for the first packet.
  std::deque<wg::Bytes> take_all(std::chrono::milliseconds wait);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wg::Bytes> q_;
  size_t cap_;
  bool waiting_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// A one-shot signal for the exit probe: fired only by the answer to this attempt's query
// (its DNS id, from its target) arriving through the probed exit peer's session.
struct ProbeSignal {
  uint32_t exit_vid = 0;
  Ipv4Addr target{};
  uint16_t dns_id = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void fire();
  bool wait_for(std::chrono::milliseconds d);
};

}  // namespace torvane::quenlet
