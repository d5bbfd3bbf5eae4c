#pragma once
// Starting a coroutine without waiting for it. Its failure is not lost: it is logged with the
// name of the caller that started it.
#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <utility>

#include "app/core/app_error.h"

namespace torvane::app {

using DetachLog = std::function<void(QString)>;

// "<caller> failed: <error text>".
QString detachedFailureLine(const QString& caller, std::exception_ptr e);
// The app log, for a caller without a logger of its own.
void logToAppLog(QString line);

namespace detail {
template <class T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, QString caller, DetachLog log) {
  try {
    co_await std::move(task);
  } catch (...) {
    const QString line = detachedFailureLine(caller, std::current_exception());
    if (log) {
      log(line);
    } else {
      logToAppLog(line);
    }
  }
}
}  // namespace detail

// Runs `task` on to its end without the caller waiting; a failure goes to `log` (empty: the
// app log) as "<caller> failed: <error text>".
template <class T>
void detach(QCoro::Task<T> task, const QString& caller, DetachLog log = {}) {
  detail::runDetached(std::move(task), caller, std::move(log));
}

}  // namespace torvane::app
