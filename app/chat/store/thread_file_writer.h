#pragma once
// The writer of the store's files off the UI loop: one thread of the store's own that serialises
// large thread files and writes them and the small files (temporary sibling, fsync, rename, 0600),
// so the UI loop hands over a snapshot or the bytes and goes on. Writes of one path keep their
// order; a newer write replaces one still waiting, so a burst ends with the last one on disk.
#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ThreadFileWriter {
 public:
  ThreadFileWriter() = default;
  // Writes what is still queued, then ends the thread.
  ~ThreadFileWriter();
  ThreadFileWriter(const ThreadFileWriter&) = delete;
  ThreadFileWriter& operator=(const ThreadFileWriter&) = delete;

  // Queues the thread's file form for `path`. The snapshot shares its texts with the live thread.
  void write(const QString& path, ChatThread snapshot);
  // Queues `bytes` as the whole of `path`.
  void writeBytes(const QString& path, QByteArray bytes);
  // Queues the removal of `path`, after what was queued for it before.
  void remove(const QString& path);
  // Nothing for `path` is waiting or being written.
  bool idle(const QString& path) const;
  // Waits until everything queued is done.
  void flush();
  // Waits until what is queued for `path` is done.
  void flush(const QString& path);
  // Calls `done` once what is queued for `path` now is on disk (or replaced by a newer write
  // that is): at once on this thread when nothing is, else on the writer's thread.
  void whenWritten(const QString& path, std::function<void()> done);

 private:
  void run();
  struct Job {
    std::optional<ChatThread> thread;
    std::optional<QByteArray> bytes;  // neither: remove the file
    std::vector<std::function<void()>> done;
  };
  void queue(const QString& path, std::optional<ChatThread> thread, std::optional<QByteArray> bytes);
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::map<QString, Job> queued_;
  std::optional<QString> busy_;
  std::vector<std::function<void()>> busyDone_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace torvane::app::chat
