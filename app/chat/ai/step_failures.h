#pragma once
// A step that may fail on every tick logs its failure with its name, at most once a minute per
// step; the failures held back meanwhile are counted before the next line of that step.
#include <QString>

#include <chrono>
#include <exception>
#include <functional>

#include "common/log_throttle.h"

namespace torvane::app::chat {

class StepFailures {
 public:
  using Log = std::function<void(const QString&)>;
  explicit StepFailures(Log log, std::chrono::milliseconds every = std::chrono::minutes(1));

  // "<step> failed: <what>".
  void failed(const QString& step, const std::exception& e);
  void failed(const QString& step, const QString& what);

 private:
  LogThrottle throttle_;
};

}  // namespace torvane::app::chat
