#pragma once
// A bounded queue of relay frames shared by reference: any thread offers frames without
// waiting (a full or closed queue drops them), one thread takes them. Closing it tells the
// taker that no more frames will come and makes later offers fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace torvane::quenlet {

class RelayFrameQueue {
 public:
  explicit RelayFrameQueue(size_t capacity) : cap_(capacity) {}

  // False (the frame is dropped) when the queue is full or closed.
  bool try_push(std::vector<uint8_t> frame);
  std::optional<std::vector<uint8_t>> try_pop();
  // Waits up to `wait` for a frame; none on time-out or when closed and empty.
  std::optional<std::vector<uint8_t>> pop_for(std::chrono::milliseconds wait);
  void clear();
  void close();
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  size_t cap_;
  bool closed_ = false;
};
using RelayFrameQueuePtr = std::shared_ptr<RelayFrameQueue>;

inline constexpr size_t kRelayQueueFrames = 1024;

}  // namespace torvane::quenlet
