/*
 * Turns a caught exception into a log line and gives callers without a logger a sink.
 */
#include "app/core/detached.h"

#include "app/core/app_log.h"

namespace torvane::app {

QString detachedFailureLine(const QString& caller, std::exception_ptr e) {
  return caller + QStringLiteral(" failed: ") + errorText(e);
}

void logToAppLog(QString line) { AppLog::write(std::move(line)); }

}  // namespace torvane::app
