#pragma once
// Opening a local file with the desktop's handler (xdg-open).
#include <QCoroTask>
#include <QString>

namespace torvane::app {

// True once the handler has taken the file: xdg-open ended well, or is still running after a
// moment (a handler it runs in the foreground). False when xdg-open is missing or gave up,
// for instance when the file's handler needs a terminal the desktop lacks.
QCoro::Task<bool> openWithDesktop(QString path);

}  // namespace torvane::app
