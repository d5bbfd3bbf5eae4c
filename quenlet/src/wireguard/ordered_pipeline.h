#pragma once
// Work spread over a pool of threads that comes out in the order it went in: one producer
// submits jobs, any worker runs `work` on a job, and the finished jobs go to `deliver` strictly
// in submission order (a run of consecutive finished jobs at once, one run at a time): from the
// delivery thread while workers are busy with more, from the worker that finished otherwise.
// The data plane encrypts and decrypts one peer's packets this way without reordering a flow.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/owned_thread.h"
#include "common/result.h"

namespace torvane::quenlet {

// Crypto workers per pipeline: one per four cores, one to four. The reading thread does the
// work itself while nothing else waits, so the workers only take the backlog; each pipeline
// shares the machine with the other direction, the system's network stack and the programs
// whose traffic it carries.
inline size_t crypto_worker_count() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4); }

// Jobs of at most this many bytes (acknowledgements, pings) cost less to run on the producer
// than to hand over whenever nothing is in flight, even with more waiting behind them.
inline constexpr size_t kInlineJobBytes = 4096;

template <class Job>
class OrderedPipeline {
 public:
  using Work = std::function<void(Job&)>;
  using Deliver = std::function<void(std::span<Job>)>;
  // Starts one named thread; fails with the reason when the system refuses it.
  using Starter = std::function<Result<OwnedThread>(const std::string& name, std::function<void()> body)>;

  // `capacity` bounds the jobs submitted and not yet delivered; submit waits while it is reached.
  // The workers are named `name`-crypt, the delivery thread `name`-out. When one of them cannot
  // start, none is left running and start_error() tells which and why; the pipeline is then not
  // to be used.
  OrderedPipeline(const std::string& name, size_t workers, size_t capacity, Work work, Deliver deliver,
                  const Starter& start = {})
      : cap_(std::max<size_t>(capacity, 1)), work_(std::move(work)), deliver_(std::move(deliver)) {
    workers = std::max<size_t>(workers, 1);
    threads_.reserve(workers + 1);
    for (size_t i = 0; i <= workers && !error_; ++i) {
      const bool out = i == workers;
      const std::string thread_name = name + (out ? "-out" : "-crypt");
      std::function<void()> body = [this, out] { out ? deliver_loop() : work_loop(); };
      auto t = start ? start(thread_name, std::move(body)) : start_plain(thread_name, std::move(body));
      if (t)
        threads_.push_back(std::move(*t));
      else
        error_ = thread_name + ": " + t.error();
    }
    if (error_) stop_and_join();
  }
  // Works off and delivers everything submitted, then joins the threads.
  ~OrderedPipeline() { stop_and_join(); }

  // "<thread name>: <reason>" when a thread could not start.
  const std::optional<std::string>& start_error() const { return error_; }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  void submit(Job job) {
    auto slot = std::make_unique<Slot>(Slot{std::move(job), false});
    std::unique_lock lk(mu_);
    space_cv_.wait(lk, [&] { return order_.size() < cap_; });
    queued_.push_back(slot.get());
    order_.push_back(std::move(slot));
    lk.unlock();
    work_cv_.notify_one();
  }

  // Runs `job` on the calling thread (work, then deliver) when nothing is in flight, so that
  // the order holds and a lone packet skips the hand-overs; false, `job` untouched, otherwise.
  // Only the producer calls it.
  bool run_inline_if_idle(Job& job) {
    {
      std::lock_guard lk(mu_);
      if (!order_.empty() || delivering_) return false;
    }
    work_(job);
    deliver_(std::span<Job>(&job, 1));
    return true;
  }

 private:
  static Result<OwnedThread> start_plain(const std::string& name, std::function<void()> body) {
    try {
      return OwnedThread(name, [body = std::move(body)](std::stop_token) { body(); });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
  }

  void stop_and_join() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    // The loops end once the work in hand is delivered; they use this object, so they are
    // waited for however long that takes.
    for (auto& t : threads_) t.release(std::chrono::hours(24 * 365));
    threads_.clear();
  }

  struct Slot {
    Job job;
    bool done;
  };

  void work_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [&] { return !queued_.empty() || stopping_; });
      if (queued_.empty()) return;
      Slot* s = queued_.front();
      queued_.pop_front();
      lk.unlock();
      work_(s->job);
      lk.lock();
      s->done = true;
      if (s != order_.front().get()) continue;
      // The head of the order: with more work waiting it goes to the delivery thread, so that
      // this worker goes on with that; otherwise it is delivered right here, while its data is
      // still in this core's cache, without a wake-up. A delivery under way takes it next.
      if (!queued_.empty())
        done_cv_.notify_one();
      else if (!delivering_)
        deliver_ready(lk);
    }
  }

  void deliver_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      done_cv_.wait(lk, [&] {
        return (!delivering_ && !order_.empty() && order_.front()->done) || (stopping_ && order_.empty());
      });
      if (order_.empty()) return;
      deliver_ready(lk);
    }
  }

  // Hands the finished jobs at the head of the order to `deliver` for as long as there are any.
  // Called with the lock held and no delivery under way.
  void deliver_ready(std::unique_lock<std::mutex>& lk) {
    std::vector<std::unique_ptr<Slot>> ready;
    std::vector<Job> jobs;
    while (!order_.empty() && order_.front()->done) {
      while (!order_.empty() && order_.front()->done) {
        ready.push_back(std::move(order_.front()));
        order_.pop_front();
      }
      delivering_ = true;
      lk.unlock();
      space_cv_.notify_all();
      for (auto& r : ready) jobs.push_back(std::move(r->job));
      ready.clear();
      deliver_(std::span<Job>(jobs));
      jobs.clear();
      lk.lock();
      delivering_ = false;
    }
    if (stopping_ && order_.empty()) done_cv_.notify_all();  // the delivery thread may end
  }

  const size_t cap_;
  Work work_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_, space_cv_;
  std::deque<std::unique_ptr<Slot>> order_;  // submitted, not yet delivered, in order
  std::deque<Slot*> queued_;                 // submitted, not yet taken by a worker
  bool stopping_ = false;
  bool delivering_ = false;  // a thread is in `deliver`
  std::optional<std::string> error_;
  std::vector<OwnedThread> threads_;
};

}  // namespace torvane::quenlet
