#pragma once
// The system's folder picker, opened without blocking the event loop.
#include <QCoroTask>
#include <QString>
#include <optional>

namespace torvane::app {

// The chosen folder, none when cancelled; `start` and `confirm` may be empty.
QCoro::Task<std::optional<QString>> pickFolderDialog(QString start = {}, QString confirm = {});

}  // namespace torvane::app
