#pragma once
// Hand-over utilities between the data plane's threads: a bounded frame queue, a bounded packet
// pipe and a one-shot signal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "common/ip_addr.h"

namespace torvane::quenlet {

// A packet or frame as the queues hold it (the same type as the engine's wg::Bytes).
using PacketBytes = std::vector<uint8_t>;

// Buffers given back after use and handed out again, so that the busy paths do not allocate
// and free per packet (and not across threads, which the allocator handles badly).
template <class Bytes>
class BasicBufferPool {
 public:
  static constexpr size_t kMinCapacity = 2048;
  explicit BasicBufferPool(size_t keep) : keep_(keep) {}
  // A buffer of `size` bytes (contents unspecified). New ones hold a full-sized packet at
  // least, so that a buffer once used for a short packet takes a long one without growing.
  Bytes take(size_t size) {
    Bytes b;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    fit(b, size);
    return b;
  }
  // `b` made `size` bytes long as take makes a spare.
  static void fit(Bytes& b, size_t size) {
    if (b.capacity() < size) {
      b.clear();  // its old contents are not carried into the larger allocation
      b.reserve(std::max(size, kMinCapacity));
    }
    b.resize(size);
  }
  // Up to `n` spares as they are, added to `out` under one hold of the lock, for a caller that
  // takes many in a row.
  void take_up_to(size_t n, std::vector<Bytes>& out) {
    std::lock_guard lk(mu_);
    for (; n && !spare_.empty(); --n) {
      out.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  // A spare buffer with whatever size it was given back with (empty when there is none), for a
  // caller that sizes it itself.
  Bytes take_as_is() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) return Bytes();
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(Bytes b) {
    if (b.capacity() == 0) return;
    std::lock_guard lk(mu_);
    if (spare_.size() < keep_) spare_.push_back(std::move(b));
  }
  // Several at once, under one lock; empties `bs`.
  template <class Range>
  void give_all(Range& bs) {
    std::lock_guard lk(mu_);
    for (auto& b : bs)
      if (spare_.size() < keep_ && b.capacity() != 0) spare_.push_back(std::move(b));
    bs.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> spare_;
  size_t keep_;
};
using BufferPool = BasicBufferPool<PacketBytes>;

// A bounded queue of packets handed from one thread to another; a full queue drops the packet,
// as a full adapter queue would.
class PacketPipe {
 public:
  explicit PacketPipe(size_t capacity) : cap_(capacity) {}
  void push(PacketBytes p);
  // Several at once, with one wake-up; what does not fit is dropped. Empties `ps`.
  void push_all(std::vector<PacketBytes>& ps);
  // Everything queued, waiting up to `wait` for the first packet: `out` (emptied first) and the
  // queue trade places, so that neither allocates once both have grown.
  void take_all(std::vector<PacketBytes>& out, std::chrono::milliseconds wait);
  uint64_t dropped() const { return dropped_.load(); }
  // Buffers for packets to push: the taker gives them back once written.
  BufferPool& buffers() { return buffers_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PacketBytes> q_;
  size_t cap_;
  // As many spares as the pipe holds packets: fewer make the busy path allocate and free them.
  BufferPool buffers_{cap_};
  bool waiting_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// Packets for the adapter over several pipes, each emptied by a writer of its own: a packet goes
// by its flow (addresses, protocol and ports; a fragment by its addresses), so that each flow
// keeps its order while the system's stack, which runs in the writing thread, takes the flows
// of one peer on several cores.
class AdapterPipes {
 public:
  // `writers` pipes of `capacity` packets each.
  AdapterPipes(size_t writers, size_t capacity);
  size_t writers() const { return pipes_.size(); }
  void push(PacketBytes p);
  // Several at once, with one wake-up per pipe; what does not fit is dropped. Empties `ps`.
  void push_all(std::vector<PacketBytes>& ps);
  // Everything queued for `writer`, as PacketPipe::take_all.
  void take_all(size_t writer, std::vector<PacketBytes>& out, std::chrono::milliseconds wait);
  uint64_t dropped() const;
  // Buffers for packets to push: the writers give them back once written.
  BufferPool& buffers() { return buffers_; }
  // The pipe of an IP packet's flow.
  size_t pipe_of(const PacketBytes& p) const;

 private:
  std::vector<std::unique_ptr<PacketPipe>> pipes_;
  BufferPool buffers_;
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
