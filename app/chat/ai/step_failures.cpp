/*
 * Turns a step's failure into one line of text and sends it through a throttle keyed by the step's
 * name, so one step that keeps failing does not hold back the lines of another.
 */
#include "app/chat/ai/step_failures.h"

namespace torvane::app::chat {

StepFailures::StepFailures(Log log, std::chrono::milliseconds every)
    : throttle_(
          [log = std::move(log)](std::string_view line) {
            // An empty callback drops the line; calling it would throw std::bad_function_call.
            if (log) log(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
          },
          every) {}

void StepFailures::failed(const QString& step, const std::exception& e) { failed(step, QString::fromUtf8(e.what())); }

void StepFailures::failed(const QString& step, const QString& what) {
  const std::string name = step.toStdString();
  throttle_.log(name, (step + QStringLiteral(" failed: ") + what).toStdString(), [name](uint64_t n) {
    return name + " failed " + std::to_string(n) + " more times";
  });
}

}  // namespace torvane::app::chat
