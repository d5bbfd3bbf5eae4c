#pragma once
// The threads an AI turn holds, each by a ticket (never reused, so an old turn that ends after a
// stop cannot free a newer one), and the mark a holder keeps: its end frees the thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <cstdint>
#include <utility>
#include <vector>

namespace torvane::app::chat {

class BusyMarks;

// Frees its thread when it ends (or at release()), unless a stop or a newer holder took the
// thread since. An empty mark holds nothing.
class BusyMark {
 public:
  BusyMark() = default;
  BusyMark(BusyMark&& o) noexcept { *this = std::move(o); }
  BusyMark& operator=(BusyMark&& o) noexcept;
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  ~BusyMark() { release(); }
  // Holds a thread (it may have been freed by a stop since).
  explicit operator bool() const { return ticket_ != 0; }
  // Frees the thread now; true when this mark still held it.
  bool release();

 private:
  friend class BusyMarks;
  BusyMark(BusyMarks* marks, QString id, int64_t ticket) : marks_(marks), id_(std::move(id)), ticket_(ticket) {}

  QPointer<BusyMarks> marks_;
  QString id_;
  int64_t ticket_ = 0;
};

class BusyMarks : public QObject {
  Q_OBJECT

 public:
  // Takes the thread (over an older holder, whose mark then frees nothing).
  [[nodiscard]] BusyMark hold(const QString& id);
  // Takes the thread only when nothing holds it; an empty mark otherwise.
  [[nodiscard]] BusyMark holdIfFree(const QString& id);
  bool contains(const QString& id) const;
  bool isEmpty() const { return tickets_.empty(); }
  QStringList ids() const;
  // Frees the thread whoever holds it (a stop).
  void stop(const QString& id);
  void stopAll();
  // Resumes (from the event loop) once nothing holds the thread; loop on contains() before
  // holding, another waiter may have taken it first.
  struct FreeAwaiter {
    BusyMarks* marks;
    QString id;
    bool await_ready() const { return !marks->contains(id); }
    void await_suspend(std::coroutine_handle<> h) { marks->waiters_.emplace_back(id, h); }
    void await_resume() const {}
  };
  FreeAwaiter whenFree(const QString& id) { return FreeAwaiter{this, id}; }

 signals:
  void changed();

 private:
  friend class BusyMark;
  bool leave(const QString& id, int64_t ticket);
  void freed(const QString& id);

  std::vector<std::pair<QString, std::coroutine_handle<>>> waiters_;
  std::vector<std::pair<QString, int64_t>> tickets_;  // insertion order
  int64_t counter_ = 0;
};

}  // namespace torvane::app::chat
