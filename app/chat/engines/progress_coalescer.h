// Limits progress updates of a running turn to one per 80 ms, always delivering the newest
// state; flush() delivers what is still pending.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/chat/engines/ai_stream_parser.h"

class QTimer;

namespace torvane::app {

// The one-shot timer of a coalescer (a QTimer on the UI loop; tests drive it by hand).
class CoalescerTimer {
 public:
  virtual ~CoalescerTimer() = default;
  virtual void start(int ms, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

class ProgressCoalescer {
 public:
  using Callback = std::function<void(const QString& reply, const QList<AiAction>& actions)>;
  using Clock = std::function<qint64()>;  // milliseconds, monotonic

  static constexpr int kIntervalMs = 80;

  explicit ProgressCoalescer(Callback callback, Clock clock = {}, std::unique_ptr<CoalescerTimer> timer = {});
  ~ProgressCoalescer();
  ProgressCoalescer(const ProgressCoalescer&) = delete;
  ProgressCoalescer& operator=(const ProgressCoalescer&) = delete;

  void push(const QString& reply, const QList<AiAction>& actions);
  void flush() { fire(); }

 private:
  void fire();

  Callback callback_;
  Clock clock_;
  std::unique_ptr<CoalescerTimer> timer_;
  bool timerPending_ = false;
  std::optional<std::pair<QString, QList<AiAction>>> pending_;
  std::optional<qint64> lastDelivery_;  // none: the first push goes out at once
};

}  // namespace torvane::app
