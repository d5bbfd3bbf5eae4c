#pragma once
// A bounded queue of relay frames shared by reference: any thread offers frames without
// waiting (a full or closed queue drops them), one thread takes them. Closing it tells the
// taker that no more frames will come and makes later offers fail. A taker that also waits on a
// socket polls the queue's wake descriptor, which is readable once a frame arrived in the empty
// queue (or the queue closed) until the taker clears it.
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
  explicit RelayFrameQueue(size_t capacity);
  ~RelayFrameQueue();
  RelayFrameQueue(const RelayFrameQueue&) = delete;
  RelayFrameQueue& operator=(const RelayFrameQueue&) = delete;

  // False (the frame is dropped) when the queue is full or closed.
  bool try_push(std::vector<uint8_t> frame);
  std::optional<std::vector<uint8_t>> try_pop();
  // Replaces `out` with queued frames, whole and in order, until it holds `limit` bytes or more
  // or the queue is empty; false when nothing was queued. One write then carries many frames.
  bool take_into(std::vector<uint8_t>& out, size_t limit);
  // Waits up to `wait` for a frame; none on time-out or when closed and empty.
  std::optional<std::vector<uint8_t>> pop_for(std::chrono::milliseconds wait);
  void clear();
  void close();
  bool closed() const;
  size_t size() const;
  // -1 when the system gave no descriptor (the taker then waits on its socket alone).
  int wake_fd() const { return wake_fd_; }
  // Clears the wake descriptor; the taker then takes every frame, so none is left unsignalled.
  void clear_wake();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  size_t cap_;
  bool closed_ = false;
  int wake_fd_ = -1;
  void wake();
};
using RelayFrameQueuePtr = std::shared_ptr<RelayFrameQueue>;

inline constexpr size_t kRelayQueueFrames = 1024;
// Bytes of queued frames a relay stream's thread hands to one write.
inline constexpr size_t kRelayWriteBatch = 64 * 1024;
// The longest a relay stream's thread waits on a read before it looks at its queue again.
inline constexpr std::chrono::milliseconds kRelayReadTimeout{50};

// What ended a wait of a relay stream's thread: bytes to read on the stream, frames in its
// outgoing queue, or neither within the time-out.
enum class RelayWake { Readable, Queued, TimedOut };
// Waits up to `timeout` for `fd` to be readable or `q` to be woken; `stream_pending`: the TLS
// layer already holds bytes, so there is no wait.
RelayWake relay_stream_wait(int fd, bool stream_pending, const RelayFrameQueue& q, std::chrono::milliseconds timeout);

}  // namespace torvane::quenlet
