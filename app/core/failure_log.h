#pragma once
// The failures of steps that run again and again (a sync tick's steps, a poll): each step's
// failure is logged with its name, and the same failure repeated is logged again only once the
// pause has passed, with the number of repeats held back.
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <map>

namespace torvane::app {

class FailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kRepeatPause{10};

  explicit FailureLog(std::function<void(QString)> sink, std::chrono::milliseconds pause = kRepeatPause,
                      Clock clock = &std::chrono::steady_clock::now);

  // "<step> failed: <error text>", unless the step failed the same way within the pause; a line
  // after held-back repeats ends with " (N more since the last line)".
  void failed(const QString& step, std::exception_ptr e);
  void failed(const QString& step, const QString& reason);
  // The step ended well: its next failure is logged at once.
  void succeeded(const QString& step);

 private:
  struct Seen {
    QString reason;
    std::chrono::steady_clock::time_point at;
    int held = 0;
  };
  std::function<void(QString)> sink_;
  std::chrono::milliseconds pause_;
  Clock clock_;
  std::map<QString, Seen> seen_;
};

}  // namespace torvane::app
