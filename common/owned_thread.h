#pragma once
// A thread its owner stops and waits for. The body runs with a stop token; release asks it to
// stop, waits (up to a bound, on the body's end, without polling) and joins it. A thread still
// running past the bound is let go with a log line; whatever it uses it must hold itself
// (shared pointers), as it may outlive its owner.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/log_sink.h"

namespace torvane {

// What is left of the time up to `deadline`, never negative: the bound for releasing several
// threads against one deadline.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

class OwnedThread {
 public:
  using Body = std::function<void(std::stop_token)>;
  static constexpr std::chrono::milliseconds kDefaultBound{3000};

  OwnedThread() = default;
  // Starts `body` (called with the stop token) on a thread named `name` (unnamed when empty).
  // Throws std::system_error when the system refuses a thread. An exception out of the body
  // ends the thread with a line on stderr.
  template <class F>
  OwnedThread(std::string name, F body) : name_(std::move(name)), end_(std::make_shared<End>()) {
    thread_ = std::jthread([name = name_, end = end_, body = std::move(body)](std::stop_token stop) mutable {
      begin(name);
      try {
        body(std::move(stop));
      } catch (...) {
        report(name, std::current_exception());
      }
      finish(*end);
    });
  }
  OwnedThread(OwnedThread&&) noexcept = default;
  // Releases the thread held before (default bound, no log line).
  OwnedThread& operator=(OwnedThread&& o) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Releases it (default bound, no log line).
  ~OwnedThread();

  // Started, and neither ended nor released.
  bool running() const;
  // Waits up to `bound` for the body to end (without joining); true when it has ended or there
  // is none, false at once on the thread itself.
  bool wait_ended(std::chrono::milliseconds bound) const;
  // The thread's id; the default id when there is none.
  std::thread::id get_id() const { return thread_.get_id(); }
  void request_stop();
  // Asks the body to stop and waits up to `bound` for it to end. True when it ended and was
  // joined (or there was none); false when it was let go, with "thread {name} still running
  // after {ms} ms: let go" to `log`. Called on the thread itself, it lets the thread go at once.
  bool release(std::chrono::milliseconds bound = kDefaultBound, const LogSink& log = {});

 private:
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static void begin(const std::string& name);
  static void report(const std::string& name, std::exception_ptr e);
  static void finish(End& end);
  std::string name_;
  std::shared_ptr<End> end_;
  std::jthread thread_;
};

}  // namespace torvane
