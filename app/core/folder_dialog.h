#pragma once
// The system's folder and file pickers, opened without blocking the event loop.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace torvane::app {

// The chosen folder, none when cancelled; `start` and `confirm` may be empty.
QCoro::Task<std::optional<QString>> pickFolderDialog(QString start = {}, QString confirm = {});

// Several existing files in the dialog's order, empty when cancelled; `filter` is a name filter
// such as "Images (*.png *.jpg)", empty for any file.
QCoro::Task<QStringList> pickFilesDialog(QString filter = {});

}  // namespace torvane::app
