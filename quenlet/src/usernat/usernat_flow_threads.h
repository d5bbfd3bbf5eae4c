#pragma once
// The exit NAT's flow threads, counted so that their number stays bounded, owned and joined
// when the NAT goes. A thread whose flow has ended waits a while for the next one before it
// ends (a few dozen at most), so a burst of new flows does not pay for a new thread each.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"

namespace torvane::quenlet::usernat {

class FlowThreads : public std::enable_shared_from_this<FlowThreads> {
 public:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleWait{10};

  explicit FlowThreads(size_t max_running) : max_running_(max_running) {}
  // Starts `job` on a flow thread (an idle one, else a new one); false (nothing started) when
  // `max_running` threads run flows, the NAT is closing or the system refuses a thread.
  bool start(std::function<void()> job);
  // Threads running a flow.
  size_t running() const { return running_.load(); }
  // Refuses new flows, ends the idle threads, and waits up to `deadline` for every thread;
  // one still running then is let go with a line to `log` (it holds what it uses itself).
  void close_and_join(std::chrono::steady_clock::time_point deadline, const LogSink& log);

 private:
  void work(uint64_t id, std::function<void()> job);
  // Joins the threads that have ended (called with `mu_` held: their handles are moved out).
  std::vector<OwnedThread> take_ended();

  const size_t max_running_;
  std::atomic<size_t> running_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // flows handed to idle threads, not yet taken
  size_t idle_ = 0;                         // threads waiting for a flow
  bool closing_ = false;                    // the NAT is gone: idle threads end
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, OwnedThread> threads_;
  std::vector<uint64_t> ended_;  // threads whose body has returned, not yet joined
};
using FlowThreadsPtr = std::shared_ptr<FlowThreads>;

}  // namespace torvane::quenlet::usernat
