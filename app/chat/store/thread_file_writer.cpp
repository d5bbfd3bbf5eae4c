/*
 * Drains a map of pending jobs, keyed by path, on one background thread that starts with the first
 * job. Callers hand in a snapshot, bytes or neither (a removal), and run() takes one job at a
 * time, doing its file work without the lock. The mutex guards the queue, the busy path, its
 * callbacks and the stop flag; wake_ announces work or the stop, done_ a finished job.
 */
#include "app/chat/store/thread_file_writer.h"

#include <QFile>
#include <utility>

#include "app/chat/store/chat_files.h"

namespace torvane::app::chat {

ThreadFileWriter::~ThreadFileWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadFileWriter::queue(const QString& path, std::optional<ChatThread> thread, std::optional<QByteArray> bytes) {
  {
    std::lock_guard lock(mu_);
    // A waiting job is overwritten in place but keeps its callbacks, so they fire after the newer
    // request; a write followed by remove() leaves both fields empty and deletes the file.
    Job& job = queued_[path];
    job.thread = std::move(thread);
    job.bytes = std::move(bytes);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void ThreadFileWriter::write(const QString& path, ChatThread snapshot) {
  queue(path, std::move(snapshot), std::nullopt);
}

void ThreadFileWriter::writeBytes(const QString& path, QByteArray bytes) {
  queue(path, std::nullopt, std::move(bytes));
}

void ThreadFileWriter::remove(const QString& path) { queue(path, std::nullopt, std::nullopt); }

bool ThreadFileWriter::idle(const QString& path) const {
  std::lock_guard lock(mu_);
  return !queued_.count(path) && busy_ != path;
}

void ThreadFileWriter::flush() {
  std::unique_lock lock(mu_);
  // Must not be called from a `done` callback: busy_ stays set while callbacks run, so the writer
  // would wait for itself.
  done_.wait(lock, [this] { return queued_.empty() && !busy_; });
}

void ThreadFileWriter::flush(const QString& path) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !queued_.count(path) && busy_ != path; });
}

void ThreadFileWriter::whenWritten(const QString& path, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    // The queue is looked at before busy_, so a path being written and queued again reports after
    // the newer job.
    if (auto it = queued_.find(path); it != queued_.end()) {
      it->second.done.push_back(std::move(done));
      return;
    }
    if (busy_ == path) {
      busyDone_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void ThreadFileWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and nothing is left
    auto it = queued_.begin();
    const QString path = it->first;
    std::optional<ChatThread> thread = std::move(it->second.thread);
    std::optional<QByteArray> bytes = std::move(it->second.bytes);
    busyDone_ = std::move(it->second.done);
    queued_.erase(it);
    busy_ = path;
    lock.unlock();
    if (thread) {
      // Messages that cannot be read back are left in the file.
      if (const auto fileBytes = thread->fileBytes()) writeFileQuietly(path, *fileBytes);
    } else if (bytes) {
      writeFileQuietly(path, *bytes);
    } else {
      QFile::remove(path);
    }
    thread.reset();
    bytes.reset();
    lock.lock();
    // Those waiting hear of it before the path counts as idle, so flush() returns after them.
    while (!busyDone_.empty()) {
      // Callbacks run unlocked and may call whenWritten() again; what they add to busyDone_ is
      // taken in the next round.
      std::vector<std::function<void()>> done = std::exchange(busyDone_, {});
      lock.unlock();
      for (auto& d : done) d();
      done.clear();
      lock.lock();
    }
    busy_.reset();
    done_.notify_all();
  }
}

}  // namespace torvane::app::chat
