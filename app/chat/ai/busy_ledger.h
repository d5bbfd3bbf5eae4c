// One running turn per thread: a key (the thread id) holds the ticket of the turn that runs it.
// Tickets are never reused, so an old turn that ends after a stop cannot free a newer turn.
#pragma once

#include <QObject>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <utility>
#include <vector>

namespace torvane::app::chat {

class BusyLedger : public QObject {
  Q_OBJECT

 public:
  int64_t enter(const QString& key);
  bool leave(const QString& key, int64_t ticket);
  void release(const QString& key);
  bool contains(const QString& key) const;
  bool isNotEmpty() const { return !tickets_.empty(); }
  void clear();
  // An awaitable that resumes (from the event loop) once the key holds no ticket; loop on
  // contains() before entering, another waiter may have entered first.
  struct FreeAwaiter {
    BusyLedger* ledger;
    QString key;
    bool await_ready() const { return !ledger->contains(key); }
    void await_suspend(std::coroutine_handle<> h) { ledger->waiters_.emplace_back(key, h); }
    void await_resume() const {}
  };
  FreeAwaiter whenFree(const QString& key) { return FreeAwaiter{this, key}; }

 signals:
  void changed(const QString& key, bool busy);

 private:
  void wakeWaiters(const QString& key);

  std::vector<std::pair<QString, std::coroutine_handle<>>> waiters_;
  std::vector<std::pair<QString, int64_t>> tickets_;  // insertion order
  int64_t counter_ = 0;
};

}  // namespace torvane::app::chat
