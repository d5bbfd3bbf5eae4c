#pragma once
// One TCP flow of the exit NAT: the stack's connection to the peer, served by the loop, and the
// host connection, served by two flow threads (a reader that connects and hands host bytes to
// the loop, a writer that writes the loop's peer bytes).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"
#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/usernat/usernat_flow_buffers.h"
#include "quenlet/src/usernat/usernat_flow_events.h"
#include "quenlet/src/usernat/usernat_flow_threads.h"

namespace torvane::quenlet::usernat {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The loop to one TCP flow's writer thread: bounded in bytes, so a slow internet host slows
// the peer (the loop stops reading the peer's connection while it is full, and is woken when
// the writer has made room). It carries the NAT's read buffer pool to the flow's threads.
class WriterQueue {
 public:
  WriterQueue(FlowBufferPoolPtr pool, WakerPtr room) : pool_(std::move(pool)), room_(std::move(room)) {}
  enum class End { None, PeerFin, Stop, Abort };
  struct Item {
    FlowBytes data;
    End end = End::None;
  };
  // False once the queue is full; the loop is then woken when it has room again.
  bool has_room() const;
  void push(Item it);
  // The next item; an Abort item once the loop has let the queue go.
  Item pop();
  void release();
  void writer_gone();
  FlowBufferPool& pool() { return *pool_; }

 private:
  FlowBufferPoolPtr pool_;
  WakerPtr room_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  size_t bytes_ = 0;
  mutable bool full_seen_ = false;
  bool released_ = false, gone_ = false;
};
using WriterQueuePtr = std::shared_ptr<WriterQueue>;

// Host bytes a TCP flow's reader has handed over and the loop has not yet passed to the stack.
// The reader waits while there are more than kReaderPauseBytes; the loop wakes it as it takes
// them below.
class Backlog {
 public:
  void added(int64_t n) { bytes_.fetch_add(n); }
  void taken(int64_t n);
  bool has_room() const { return bytes_.load() <= kReaderPauseBytes; }
  // Waits for room, at most 5 ms (so that `closed` is seen soon as well).
  void wait_for_room(const Flag& closed);

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};
using BacklogPtr = std::shared_ptr<Backlog>;

// The host connection of a flow as the loop reaches it while the reader connects: a flow
// removed before its connect completes abandons it at once (shutting a connecting socket down
// ends the connect), and the NAT going shuts the connection down whatever its state. Retired
// flows whose reader has not ended yet are counted in `lingering`.
class HostSocket {
 public:
  explicit HostSocket(std::shared_ptr<std::atomic<size_t>> lingering) : lingering_(std::move(lingering)) {}
  // Holds the reader's descriptor for the connect; false when the flow was removed already.
  bool hold(int fd);
  // The connect completed; false when the flow was removed meanwhile.
  bool connected();
  // The reader lets go of its descriptor (before closing it) and ends.
  void reader_ended();
  // The loop removed the flow: a connect still running is abandoned.
  void retire();
  // The NAT goes: the connection is shut down in either direction.
  void shut();

 private:
  enum : unsigned { kRetired = 1, kEnded = 2 };
  std::shared_ptr<std::atomic<size_t>> lingering_;
  std::atomic<unsigned> state_{0};
  std::mutex mu_;
  int fd_ = -1;
  bool connecting_ = false, gone_ = false;
};
using HostSocketPtr = std::shared_ptr<HostSocket>;

// The flow's pieces the threads share with the loop.
struct TcpFlowLink {
  EventQueuePtr events;
  WriterQueuePtr writer;
  Flag closed;
  BacklogPtr backlog;
  HostSocketPtr host;
  FlowThreadsPtr threads;
  FlowKey key;
  std::chrono::steady_clock::time_point connect_deadline;
};

// The reader thread's body: connects to the key's destination without blocking past the
// deadline, starts the writer, and hands host bytes to the loop until the host or the flow ends.
void tcp_flow_thread(const TcpFlowLink& link);

// The loop's side of a flow.
struct TcpFlow {
  TcpFlowLink link;
  std::deque<FlowBytes> backlog;
  size_t backlog_front = 0;  // bytes of backlog.front() already taken
  size_t backlog_bytes = 0;
  UniqueFd sock;  // the stack's connection once accepted
  bool host_closed = false;
  bool peer_fin = false, fin_sent = false, dead = false;
  bool paused = false;  // reading stopped while the writer queue is full
  std::chrono::steady_clock::time_point opened;
};

}  // namespace torvane::quenlet::usernat
