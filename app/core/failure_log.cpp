/*
 * Holds back repeated failure lines per step. A line is written when the step is new, its reason
 * changed or the pause has run out.
 */
#include "app/core/failure_log.h"

#include "app/core/app_error.h"

namespace torvane::app {

FailureLog::FailureLog(std::function<void(QString)> sink, std::chrono::milliseconds pause, Clock clock)
    : sink_(std::move(sink)), pause_(pause), clock_(std::move(clock)) {}

void FailureLog::failed(const QString& step, std::exception_ptr e) { failed(step, errorText(std::move(e))); }

void FailureLog::failed(const QString& step, const QString& reason) {
  const auto now = clock_();
  auto it = seen_.find(step);
  if (it != seen_.end() && it->second.reason == reason && now - it->second.at < pause_) {
    ++it->second.held;
    return;
  }
  QString line = step + QStringLiteral(" failed: ") + reason;
  if (it != seen_.end() && it->second.held > 0)
    line += QStringLiteral(" (%1 more since the last line)").arg(it->second.held);
  // The pause runs from the last written line, not from the last failure, so a constant failure
  // still shows up once per pause.
  seen_[step] = Seen{reason, now, 0};
  if (sink_) sink_(line);
}

void FailureLog::succeeded(const QString& step) { seen_.erase(step); }

}  // namespace torvane::app
