/*
 * Holds the thread's side (begin, report, finish) and the owner's side (wait, release) of one
 * thread, which meet in a shared End record. finish sets done there under its mutex and wakes the
 * waiters. The thread has its own reference to the record, which therefore outlives an owner that
 * let go.
 */
#include "common/owned_thread.h"

#include <cstdio>
#include <exception>

#include "common/thread_util.h"

namespace torvane {

void OwnedThread::begin(const std::string& name) {
  if (!name.empty()) set_current_thread_name(name);
}

void OwnedThread::report(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "thread %s ended: %s\n", name.c_str(), x.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s ended by an exception\n", name.c_str());
  }
}

void OwnedThread::finish(End& end) {
  std::lock_guard lk(end.mu);
  end.done = true;
  end.cv.notify_all();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& o) noexcept {
  if (this != &o) {
    // The old thread has to be released first: assigning over a joinable jthread would stop and
    // join it with no time bound.
    release();
    name_ = std::move(o.name_);
    end_ = std::move(o.end_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { release(); }

bool OwnedThread::running() const {
  if (!thread_.joinable() || !end_) return false;
  std::lock_guard lk(end_->mu);
  return !end_->done;
}

bool OwnedThread::wait_ended(std::chrono::milliseconds bound) const {
  if (!thread_.joinable() || !end_) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;  // it cannot end while waiting
  std::unique_lock lk(end_->mu);
  return end_->cv.wait_for(lk, bound, [&] { return end_->done; });
}

void OwnedThread::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

bool OwnedThread::release(std::chrono::milliseconds bound, const LogSink& log) {
  if (!thread_.joinable()) return true;
  // Asked before the self check, so a body that releases its own thread still sees the stop
  // request.
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  if (wait_ended(bound)) {
    thread_.join();
    return true;
  }
  // Detaching keeps the jthread destructor from joining, which would block past the bound.
  thread_.detach();
  if (log)
    log("thread " + (name_.empty() ? std::string("<unnamed>") : name_) + " still running after " +
        std::to_string(bound.count()) + " ms: let go");
  return false;
}

}  // namespace torvane
