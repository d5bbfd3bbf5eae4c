#pragma once
// The load of a chat service that runs AI turns: a gate that bounds how many resident turns
// run at once, served in arrival order, and the status line the chat settings show.
#include <QString>
#include <QThread>

#include <QCoroTask>

#include <coroutine>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <set>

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
    co_await acquire.wait();
    const Release release{this};
    co_return co_await action();
  }

  int waiting() const { return static_cast<int>(waiters_.size() + firstWaiters_.size()); }
  int active = 0;
  int limit;

  // `first`: waits ahead of every other kind of waiter (the owner's own devices). A waiter whose
  // coroutine is destroyed while it waits leaves the queue, and a slot handed to it before it
  // could resume passes on: a dropped turn never resumes and never keeps a slot.
  struct Acquire {
    TurnGate* g;
    bool first = false;
    std::coroutine_handle<> h{};
    bool queued = false;
    bool handed = false;
    Acquire(TurnGate* gate, bool firstInLine = false) : g(gate), first(firstInLine) {}
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();
    bool await_ready() {
      if (g->active < g->limit) {
        ++g->active;
        return true;
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> handle) {
      h = handle;
      queued = true;
      (first ? g->firstWaiters_ : g->waiters_).push_back(this);
    }
    void await_resume() { handed = false; }
    // What a coroutine awaits: the waiter itself stays where it was made, so the queue can
    // find it again.
    struct Wait {
      Acquire* a;
      bool await_ready() { return a->await_ready(); }
      void await_suspend(std::coroutine_handle<> handle) { a->await_suspend(handle); }
      void await_resume() { a->await_resume(); }
    };
    Wait wait() { return Wait{this}; }
  };
  struct Release {
    TurnGate* g;
    ~Release() { g->_release(); }
  };
  void _release();

 private:
  std::deque<Acquire*> waiters_;
  std::deque<Acquire*> firstWaiters_;
  // Waiters handed a slot that have not resumed yet.
  std::set<Acquire*> handedOver_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

struct HostLoad {
  TurnGate gate;
  // "동시 실행 <active>/<limit>", with " · 대기 <n>" while turns wait.
  QString statusLine() const;
};

}  // namespace torvane::app::chat
