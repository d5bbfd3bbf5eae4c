#pragma once
// The remote desktop client on a device's overlay IPv6 address: xfreerdp with the one argument
// "/v:[address]", started detached through a launcher tests replace.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

namespace torvane::app::ui {

using DetachedLauncher = std::function<bool(const QString& program, const QStringList& args)>;

// The launcher in force; an empty one puts the process starter back.
void setRemoteDesktopLauncher(DetachedLauncher launcher);
// The text in brackets, unless it begins with "[".
QString bracketed(const QString& address);
// True when the client was started.
QCoro::Task<bool> openRemoteDesktop(QString address);

}  // namespace torvane::app::ui
