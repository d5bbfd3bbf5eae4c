#include "app/core/ffi/quenlet_isolate.h"

#include <QCoroSignal>
#include <chrono>

#include "app/core/app_error.h"

namespace torvane::app {

using namespace std::chrono;

void QuenletWorker::start() {
  QString error;
  bindings_ = QuenletBindings::load(path_, &error);
  if (!bindings_) {
    qWarning("quenlet: %s", qPrintable(error));
    thread()->quit();
    return;
  }
  emit ready();
}

void QuenletWorker::serve(quint64 id, int fn, QString text) {
  try {
    emit replied(id, bindings_->call(static_cast<QuenletCall>(fn), text), QString());
  } catch (const AppError& e) {
    emit replied(id, QString(), e.message().isEmpty() ? QStringLiteral("native call failed") : e.message());
  }
}

QuenletIsolate::QuenletIsolate(QString libraryPath, QuenletLimits limits, QObject* parent)
    : QObject(parent), limits_(limits) {
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("quenlet-worker"));
  worker_ = new QuenletWorker(std::move(libraryPath));
  worker_->moveToThread(thread_);
  connect(thread_, &QThread::started, worker_, &QuenletWorker::start);
  connect(this, &QuenletIsolate::requestToWorker, worker_, &QuenletWorker::serve, Qt::QueuedConnection);
  connect(worker_, &QuenletWorker::ready, this, [this] {
    ready_ = true;
    emit workerReady();
  }, Qt::QueuedConnection);
  connect(worker_, &QuenletWorker::replied, this, &QuenletIsolate::replyArrived, Qt::QueuedConnection);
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

QCoro::Task<QString> QuenletIsolate::dispatch(QuenletCall fn, QString json, std::optional<int> timeoutMs) {
  // Qt's timers may fire a little early: wait again for what is left until the deadline.
  const auto startDeadline = steady_clock::now() + milliseconds(limits_.startMs);
  while (!ready_) {
    const auto left = duration_cast<milliseconds>(startDeadline - steady_clock::now());
    if (left.count() <= 0) throw TimeoutError(QStringLiteral("the native worker did not start in time"));
    co_await qCoro(this, &QuenletIsolate::workerReady, left + 1ms);
  }
  const quint64 id = nextId_++;
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs.value_or(limits_.callMs));
  // Replies reach this thread as queued events, so none can slip past between two waits.
  emit requestToWorker(id, static_cast<int>(fn), json);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    auto r = co_await qCoro(this, &QuenletIsolate::replyArrived, left + 1ms);
    if (!r) continue;
    auto& [rid, text, error] = *r;
    if (rid != id) continue;  // another call's reply, or a late one
    if (!error.isEmpty()) throw AppError(error);
    co_return text;
  }
  throw TimeoutError(QStringLiteral("native call timed out"));
}

}  // namespace torvane::app
