/*
 * Runs queued tasks on threads that come and go with the load. Posting wakes a worker, or starts
 * one when none is idle and the limit allows it. Workers take tasks from the front, run them
 * without the lock, and leave after an idle period or once the pool stops and the queue is empty.
 * They then record their id, and a later post that starts a thread, or the destructor, releases
 * them. One mutex guards the queue, the counts and the maps.
 */
#include "talk/src/webdav/blocking_pool.h"

namespace torvane::talk {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
  std::map<uint64_t, OwnedThread> all;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stop_ = true;
    cv_.notify_all();
    done_cv_.wait(lk, [this] { return threads_ == 0; });
    all.swap(workers_);
  }
  // Every worker has left its loop: joining takes no time.
  for (auto& [id, t] : all) t.release();
}

std::vector<OwnedThread> BlockingPool::take_ended() {
  std::vector<OwnedThread> out;
  for (uint64_t id : ended_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  ended_.clear();
  return out;
}

void BlockingPool::reap(std::vector<OwnedThread> ended) {
  for (OwnedThread& t : ended) t.release();
}

void BlockingPool::post(std::unique_ptr<Task> task) {
  std::vector<OwnedThread> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > 0 || threads_ >= max_threads_) {
      cv_.notify_one();
    } else {
      ended = take_ended();
      ++threads_;
      const uint64_t id = next_id_++;
      try {
        // The new thread blocks on the mutex held here, so its map entry exists before it can
        // report its id as ended.
        workers_.emplace(id, OwnedThread("", [this, id](std::stop_token) { worker(id); }));
      } catch (...) {
        --threads_;
        if (threads_ == 0) {
          // No thread can be made: the work runs here rather than never.
          auto t = std::move(queue_.back());
          queue_.pop_back();
          t->run();
        }
      }
    }
  }
  reap(std::move(ended));
}

size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_;
}

void BlockingPool::worker(uint64_t id) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto t = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      t->run();
      // Destroyed while unlocked, so destructors of whatever the task holds may use the pool
      // without a deadlock.
      t.reset();
      lk.lock();
      continue;
    }
    if (stop_) break;
    ++idle_;
    bool woke = cv_.wait_for(lk, idle_exit_, [this] { return !queue_.empty() || stop_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  ended_.push_back(id);
  if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace torvane::talk
