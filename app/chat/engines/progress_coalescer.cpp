/*
 * Holds the latest reply and actions of a running turn and hands them to a callback at spaced
 * times. push() overwrites the one pending state, then delivers it through fire() or leaves that
 * to a timer; flush() takes the same path. timerPending_ tells whether a wake-up is already set.
 */
#include "app/chat/engines/progress_coalescer.h"

#include <QElapsedTimer>
#include <QTimer>

namespace torvane::app {
namespace {

class QtCoalescerTimer final : public CoalescerTimer {
 public:
  QtCoalescerTimer() { timer_.setSingleShot(true); }
  void start(int ms, std::function<void()> fire) override {
    // Without this, each start would add a connection and one timeout would call several
    // functions.
    QObject::disconnect(connection_);
    connection_ = QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    timer_.start(ms);
  }
  void cancel() override {
    timer_.stop();
    QObject::disconnect(connection_);
  }

 private:
  QTimer timer_;
  QMetaObject::Connection connection_;
};

qint64 monotonicMs() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t.elapsed();
}

}  // namespace

ProgressCoalescer::ProgressCoalescer(Callback callback, Clock clock, std::unique_ptr<CoalescerTimer> timer)
    : callback_(std::move(callback)),
      clock_(clock ? std::move(clock) : Clock(monotonicMs)),
      timer_(timer ? std::move(timer) : std::make_unique<QtCoalescerTimer>()) {}

ProgressCoalescer::~ProgressCoalescer() {
  if (timerPending_) timer_->cancel();
}

void ProgressCoalescer::push(const QString& reply, const QList<AiAction>& actions) {
  pending_.emplace(reply, actions);
  const qint64 now = clock_();
  // With a delivery 30 ms ago the timer gets 80 - 30 = 50 ms; a push during that wait only
  // replaces pending_.
  const qint64 since = lastDelivery_ ? now - *lastDelivery_ : kIntervalMs;
  if (since >= kIntervalMs) {
    fire();
    return;
  }
  if (timerPending_) return;
  timerPending_ = true;
  timer_->start(static_cast<int>(kIntervalMs - since), [this] { fire(); });
}

void ProgressCoalescer::fire() {
  if (timerPending_) {
    timer_->cancel();
    timerPending_ = false;
  }
  if (!pending_) return;
  // The state is moved out and the time stamped before the callback runs, so a push() made from
  // inside it finds settled fields.
  auto [reply, actions] = std::move(*pending_);
  pending_.reset();
  lastDelivery_ = clock_();
  if (callback_) callback_(reply, actions);
}

}  // namespace torvane::app
