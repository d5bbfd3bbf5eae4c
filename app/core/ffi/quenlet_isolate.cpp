/*
 * Carries native calls to a worker thread and back without blocking the app. dispatch() waits for
 * the worker's ready signal, files a Pending entry under a fresh id and emits the request; the
 * worker's event loop serves it, and onReply() fills the entry and wakes the coroutine. The
 * entries, the waiter list and ready_ have no lock: worker signals arrive queued on this object's
 * thread, and dispatch() must run there too.
 */
#include "app/core/ffi/quenlet_isolate.h"

#include <QTimer>
#include <algorithm>
#include <chrono>

#include "app/core/app_error.h"

namespace torvane::app {

using namespace std::chrono;

void QuenletWorker::start() {
  QString error;
  bindings_ = QuenletBindings::load(path_, &error);
  if (!bindings_) {
    qWarning("quenlet: %s", qPrintable(error));
    // Without ready() a waiting dispatch() ends with a TimeoutError at its start deadline.
    thread()->quit();
    return;
  }
  emit ready();
}

void QuenletWorker::serve(quint64 id, int fn, QString text) {
  try {
    emit replied(id, bindings_->call(static_cast<QuenletCall>(fn), text), QString());
  } catch (const AppError& e) {
    // An empty error means success to dispatch(), so a failure needs some text.
    emit replied(id, QString(), e.message().isEmpty() ? QStringLiteral("native call failed") : e.message());
  }
}

void OnceWakeup::wake() {
  // Queued, so the coroutine does not resume inside wake(): it would take itself off readyWaiters_
  // while the ready handler still loops over that list.
  QMetaObject::invokeMethod(
      &ctx_, [this] { fire(true); }, Qt::QueuedConnection);
}

void OnceWakeup::suspend(std::coroutine_handle<> h) {
  handle_ = h;
  QTimer::singleShot(limit_, Qt::PreciseTimer, &ctx_, [this] { fire(false); });
}

void OnceWakeup::fire(bool woke) {
  if (done_) return;
  done_ = true;
  woken_ = woke;
  // The resumed coroutine may destroy this wakeup, so no member is touched after resume().
  if (handle_) std::exchange(handle_, {}).resume();
}

QuenletIsolate::QuenletIsolate(QString libraryPath, QuenletLimits limits, QObject* parent)
    : QObject(parent), limits_(limits) {
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("quenlet-worker"));
  worker_ = new QuenletWorker(std::move(libraryPath));
  worker_->moveToThread(thread_);
  connect(thread_, &QThread::started, worker_, &QuenletWorker::start);
  connect(this, &QuenletIsolate::requestToWorker, worker_, &QuenletWorker::serve, Qt::QueuedConnection);
  connect(
      worker_, &QuenletWorker::ready, this,
      [this] {
        ready_ = true;
        for (auto* w : readyWaiters_) w->wake();
      },
      Qt::QueuedConnection);
  connect(worker_, &QuenletWorker::replied, this, &QuenletIsolate::onReply, Qt::QueuedConnection);
  thread_->start();
}

QuenletIsolate::~QuenletIsolate() {
  thread_->quit();
  // An export that never returns keeps the thread: leave it to the process's end.
  if (thread_->wait(2000)) {
    delete worker_;
    delete thread_;
  }
}

void QuenletIsolate::onReply(quint64 id, QString text, QString error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // a late reply of a call that gave up
  it->second->text = std::move(text);
  it->second->error = std::move(error);
  it->second->answered = true;
  if (it->second->wakeup) it->second->wakeup->wake();
}

QCoro::Task<QString> QuenletIsolate::dispatch(QuenletCall fn, QString json, std::optional<int> timeoutMs) {
  // Qt's timers may fire a little early: wait again for what is left until the deadline.
  const auto startDeadline = steady_clock::now() + milliseconds(limits_.startMs);
  while (!ready_) {
    const auto left = duration_cast<milliseconds>(startDeadline - steady_clock::now());
    if (left.count() <= 0) throw TimeoutError(QStringLiteral("the native worker did not start in time"));
    // left is cut to whole milliseconds; the extra one makes up for the lost fraction.
    OnceWakeup w(left + 1ms);
    readyWaiters_.push_back(&w);
    // Declared after w, so it is destroyed first and the list keeps no pointer to a dead wakeup,
    // even when the coroutine is destroyed while waiting.
    struct Unlist {
      std::vector<OnceWakeup*>& list;
      OnceWakeup* w;
      ~Unlist() { list.erase(std::find(list.begin(), list.end(), w)); }
    } unlist{readyWaiters_, &w};
    co_await w.wait();
  }
  const quint64 id = nextId_++;
  // Time spent queued behind other calls counts towards this limit; the wait for the worker's
  // start does not.
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs.value_or(limits_.callMs));
  Pending call{nullptr, {}, {}};
  // The entry lives in the coroutine's frame, so Forget must take it out of the map before the
  // frame goes.
  pending_[id] = &call;
  struct Forget {
    std::unordered_map<quint64, Pending*>& map;
    quint64 id;
    ~Forget() { map.erase(id); }
  } forget{pending_, id};
  emit requestToWorker(id, static_cast<int>(fn), json);
  while (!call.answered) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    OnceWakeup w(left + 1ms);
    call.wakeup = &w;
    co_await w.wait();
    call.wakeup = nullptr;
  }
  if (call.answered) {
    if (!call.error.isEmpty()) throw AppError(call.error);
    co_return std::move(call.text);
  }
  throw TimeoutError(QStringLiteral("native call timed out"));
}

}  // namespace torvane::app
