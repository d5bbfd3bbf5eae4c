#pragma once
// What both job watches ask of the AI side they are part of: its clock, a way to start a task
// nobody awaits, and the tick period.
#include <QString>

#include <QCoroTask>

#include <cstdint>

namespace torvane::app::chat {

class JobWatchSide {
 public:
  virtual ~JobWatchSide() = default;
  virtual int64_t now() const = 0;  // epoch seconds
  virtual void detach(QCoro::Task<void> task, const QString& caller) = 0;
  virtual int jobTickMs() const = 0;  // read when the watch starts
};

}  // namespace torvane::app::chat
