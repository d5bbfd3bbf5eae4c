#pragma once
// The load of a chat service that runs AI turns: a gate that bounds how many resident turns
// run at once, served in arrival order, and the status line the chat settings show.
#include <QString>
#include <QThread>

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>

namespace torvane::app::chat {

class TurnGate {
 public:
  TurnGate() : limit(defaultLimit()) {}
  explicit TurnGate(int most) : limit(most) {}
  // Processors minus one, at least two.
  static int defaultLimit() { return limitFor(QThread::idealThreadCount()); }
  static int limitFor(int processors) { return std::max(processors - 1, 2); }

  // Waits for a slot, runs the action, gives the slot back whether it returned or failed.
  template <class T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> action, bool first = false) {
    // Named, not a temporary: GCC 12 mishandles temporaries inside co_await expressions.
    Acquire acquire{this, first};
    co_await acquire;
    const Release release{this};
    co_return co_await action();
  }

  int waiting() const { return static_cast<int>(waiters_.size() + firstWaiters_.size()); }
  int active = 0;
  int limit;

  // `first`: waits ahead of every other kind of waiter (the owner's own devices).
  struct Acquire {
    TurnGate* g;
    bool first = false;
    bool await_ready() {
      if (g->active < g->limit) {
        ++g->active;
        return true;
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) { (first ? g->firstWaiters_ : g->waiters_).push_back(h); }
    void await_resume() const {}
  };
  struct Release {
    TurnGate* g;
    ~Release() { g->_release(); }
  };
  void _release();

 private:
  std::deque<std::coroutine_handle<>> waiters_;
  std::deque<std::coroutine_handle<>> firstWaiters_;
};

struct HostLoad {
  TurnGate gate;
  // "동시 실행 <active>/<limit>", with " · 대기 <n>" while turns wait.
  QString statusLine() const;
};

}  // namespace torvane::app::chat
