/*
 * Runs flow jobs on threads that are kept for a while and reused. start() passes a job to a
 * waiting thread or creates one, and work() repeats until no new job arrives in time. A finished
 * thread cannot join itself, so it lists its id in ended_ for a later start() to collect. `mu_`
 * guards the lists, while running_ counts jobs rather than threads.
 */
#include "quenlet/src/usernat/usernat_flow_threads.h"

#include <system_error>

namespace torvane::quenlet::usernat {

std::vector<OwnedThread> FlowThreads::take_ended() {
  std::vector<OwnedThread> out;
  for (uint64_t id : ended_) {
    auto node = threads_.extract(id);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  ended_.clear();
  return out;
}

void FlowThreads::work(uint64_t id, std::function<void()> job) {
  for (;;) {
    job();
    // Frees what the job captured now, not after the idle wait.
    job = nullptr;
    running_.fetch_sub(1);
    std::unique_lock<std::mutex> l(mu_);
    if (!closing_ && idle_ < kMaxIdle) {
      ++idle_;
      cv_.wait_for(l, kIdleWait, [&] { return !jobs_.empty() || closing_; });
      --idle_;
      // A flow handed over is taken even while closing: it was counted as started.
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        continue;
      }
    }
    ended_.push_back(id);
    return;
  }
}

bool FlowThreads::start(std::function<void()> job) {
  if (running_.fetch_add(1) >= max_running_) {
    running_.fetch_sub(1);
    return false;
  }
  std::vector<OwnedThread> ended;  // joined once the lock is given up
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closing_) {
      // Jobs already queued have claimed idle threads: with two idle and one queued the next job
      // is queued, with two queued a new thread is made.
      if (idle_ > jobs_.size()) {
        jobs_.emplace_back(std::move(job));
        cv_.notify_one();
        return true;
      }
      ended = take_ended();
      try {
        const uint64_t id = ++next_id_;
        // The body takes `mu_` only after its first flow, so it cannot end before it is listed.
        threads_.emplace(id, OwnedThread("", [self = shared_from_this(), id,
                                              job = std::move(job)](std::stop_token) mutable {
                           self->work(id, std::move(job));
                         }));
        return true;
      } catch (const std::system_error&) {
      }
    }
  }
  running_.fetch_sub(1);
  return false;
}

void FlowThreads::close_and_join(std::chrono::steady_clock::time_point deadline, const LogSink& log) {
  std::unordered_map<uint64_t, OwnedThread> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
    cv_.notify_all();
    all.swap(threads_);
    ended_.clear();
  }
  // Done without `mu_`, which the threads need in order to finish work().
  for (auto& [id, t] : all) t.release(time_left(deadline), log);
}

}  // namespace torvane::quenlet::usernat
