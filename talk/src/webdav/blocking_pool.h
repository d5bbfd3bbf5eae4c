#pragma once
// Threads for blocking file-system work of the share server: created on demand up to a limit,
// ended after a while without work. Results come back on the caller's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/owned_thread.h"

namespace torvane::talk {

// The result of work started on a BlockingPool, to be awaited later on the executor that
// started it (all its state is touched only there).
template <class R>
class Pending {
 public:
  boost::asio::awaitable<R> get() {
    if (!done_) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) {
            struct H : Waiter {
              decltype(handler) h;
              explicit H(decltype(handler)&& x) : h(std::move(x)) {}
              void call() override { std::move(h)(); }
            };
            waiter_ = std::make_unique<H>(std::move(handler));
          },
          boost::asio::use_awaitable);
    }
    if (error_) std::rethrow_exception(error_);
    co_return std::move(*value_);
  }
  void complete(std::optional<R> v, std::exception_ptr e) {
    value_ = std::move(v);
    error_ = e;
    done_ = true;
    if (waiter_) {
      auto w = std::move(waiter_);
      w->call();
    }
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void call() = 0;
  };
  std::optional<R> value_;
  std::exception_ptr error_;
  bool done_ = false;
  std::unique_ptr<Waiter> waiter_;
};

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512, std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~BlockingPool();  // waits for the queued work and the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  void post(std::unique_ptr<Task> task);
  size_t thread_count() const;

  // Runs `f` on a pool thread; the coroutine resumes on its own executor with the result
  // (exceptions are passed on).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f);

  // Starts `f` now; its result is awaited with get() on `ex`.
  template <class F>
  std::shared_ptr<Pending<std::invoke_result_t<F>>> start(boost::asio::any_io_executor ex, F f);

 private:
  void worker(uint64_t id);
  // Joins the workers that have ended (called without the lock).
  void reap(std::vector<OwnedThread> ended);
  std::vector<OwnedThread> take_ended();  // under the lock
  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Task>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
  std::condition_variable done_cv_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, OwnedThread> workers_;  // running or ended, not yet joined
  std::vector<uint64_t> ended_;              // ids of workers that have left their loop
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<Stored> result;
  std::exception_ptr error;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&, this](auto handler) mutable {
        using H = decltype(handler);
        struct T : Task {
          F f;
          H h;
          boost::asio::any_io_executor ex;  // tracks work, so the runtime waits for it
          std::optional<Stored>* result;
          std::exception_ptr* error;
          T(F&& f_, H&& h_, boost::asio::any_io_executor e, std::optional<Stored>* r, std::exception_ptr* err)
              : f(std::move(f_)),
                h(std::move(h_)),
                ex(boost::asio::prefer(e, boost::asio::execution::outstanding_work.tracked)),
                result(r),
                error(err) {}
          void run() override {
            try {
              if constexpr (std::is_void_v<R>) {
                f();
                result->emplace(true);
              } else {
                result->emplace(f());
              }
            } catch (...) {
              *error = std::current_exception();
            }
            boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
          }
        };
        post(std::make_unique<T>(std::move(f), std::move(handler), ex, &result, &error));
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <class F>
std::shared_ptr<Pending<std::invoke_result_t<F>>> BlockingPool::start(boost::asio::any_io_executor ex, F f) {
  using R = std::invoke_result_t<F>;
  auto pending = std::make_shared<Pending<R>>();
  struct T : Task {
    F f;
    std::shared_ptr<Pending<R>> p;
    boost::asio::any_io_executor ex;
    T(F&& f_, std::shared_ptr<Pending<R>> p_, boost::asio::any_io_executor e)
        : f(std::move(f_)),
          p(std::move(p_)),
          ex(boost::asio::prefer(e, boost::asio::execution::outstanding_work.tracked)) {}
    void run() override {
      std::optional<R> v;
      std::exception_ptr err;
      try {
        v.emplace(f());
      } catch (...) {
        err = std::current_exception();
      }
      boost::asio::post(ex, [p = std::move(p), v = std::move(v), err]() mutable { p->complete(std::move(v), err); });
    }
  };
  post(std::make_unique<T>(std::move(f), pending, ex));
  return pending;
}

}  // namespace torvane::talk
