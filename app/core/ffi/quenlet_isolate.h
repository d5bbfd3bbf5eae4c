#pragma once
// The one worker thread that makes every call into the native core library, one at a time in
// arrival order, and its app-side handle with the time limits: 15 s for the worker to start,
// 15 s per call, 360 s for the browser sign-in. A call past its limit fails; its late reply is
// dropped by request id, and requests queued behind it wait until the export returns.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <coroutine>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/core/ffi/quenlet_bindings.h"

namespace torvane::app {

class QuenletWorker : public QObject {
  Q_OBJECT
 public:
  explicit QuenletWorker(QString libraryPath) : path_(std::move(libraryPath)) {}

 public slots:
  // Loads the bindings; on failure the worker thread ends without announcing itself.
  void start();
  void serve(quint64 id, int fn, QString text);

 signals:
  void ready();
  void replied(quint64 id, QString text, QString error);

 private:
  QString path_;
  std::unique_ptr<QuenletBindings> bindings_;
};

// One suspension with a deadline: resumed once, by wake() or by its timer. Both go through
// an object the wakeup owns, so a wake or a timeout that comes late dies with the wakeup
// instead of resuming a coroutine that already moved on.
class OnceWakeup {
 public:
  explicit OnceWakeup(std::chrono::milliseconds limit) : limit_(limit) {}
  OnceWakeup(const OnceWakeup&) = delete;
  OnceWakeup& operator=(const OnceWakeup&) = delete;
  void wake();
  // co_await w.wait(): true when woken, false when the time ran out.
  struct Awaiter {
    OnceWakeup* w;
    bool await_ready() const noexcept { return w->done_; }
    void await_suspend(std::coroutine_handle<> h) { w->suspend(h); }
    bool await_resume() const noexcept { return w->woken_; }
  };
  Awaiter wait() { return Awaiter{this}; }

 private:
  void suspend(std::coroutine_handle<> h);
  void fire(bool woke);
  std::chrono::milliseconds limit_;
  QObject ctx_;
  std::coroutine_handle<> handle_;
  bool done_ = false;
  bool woken_ = false;
};

struct QuenletLimits {
  int startMs = 15000;
  int callMs = 15000;
  int oidcMs = 360000;
};

class QuenletIsolate : public QObject {
  Q_OBJECT
 public:
  // Starts the worker at once; it opens the library on its own thread.
  explicit QuenletIsolate(QString libraryPath = QuenletBindings::defaultLibraryPath(), QuenletLimits limits = {},
                          QObject* parent = nullptr);
  ~QuenletIsolate() override;

  QCoro::Task<QString> registerDevice(QString json) { return dispatch(QuenletCall::registerDevice, json); }
  QCoro::Task<QString> signRelayServing(QString json) { return dispatch(QuenletCall::signRelayServing, json); }
  QCoro::Task<QString> openBrowser(QString json) { return dispatch(QuenletCall::openBrowser, json); }
  QCoro::Task<QString> oidcLogin(QString json) { return dispatch(QuenletCall::oidcLogin, json, limits_.oidcMs); }
  // Throws TimeoutError past the limit, AppError when the library failed the call itself.
  QCoro::Task<QString> dispatch(QuenletCall fn, QString json, std::optional<int> timeoutMs = std::nullopt);

 signals:
  void requestToWorker(quint64 id, int fn, QString text);

 private:
  struct Pending {
    OnceWakeup* wakeup;
    QString text, error;
    bool answered = false;
  };
  void onReply(quint64 id, QString text, QString error);

  QuenletLimits limits_;
  QThread* thread_ = nullptr;
  QuenletWorker* worker_ = nullptr;
  bool ready_ = false;
  quint64 nextId_ = 1;
  std::vector<OnceWakeup*> readyWaiters_;
  std::unordered_map<quint64, Pending*> pending_;
};

}  // namespace torvane::app
