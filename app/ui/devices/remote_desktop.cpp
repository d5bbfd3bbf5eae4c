/*
 * Starts xfreerdp on one address through a replaceable launcher held in a function-local static.
 * While that launcher is empty the start goes to QProcess, and an exception on either path is
 * logged and becomes false.
 */
#include "app/ui/devices/remote_desktop.h"

#include <QProcess>

#include "app/core/detached.h"

namespace torvane::app::ui {
namespace {
DetachedLauncher& launcher() {
  static DetachedLauncher l;
  return l;
}
bool startDetached(const QString& program, const QStringList& args) { return QProcess::startDetached(program, args); }
}  // namespace

void setRemoteDesktopLauncher(DetachedLauncher l) { launcher() = std::move(l); }

// Brackets keep the colons of an IPv6 address apart from one that would introduce a port.
QString bracketed(const QString& address) {
  if (address.startsWith(QLatin1Char('['))) return address;
  return QLatin1Char('[') + address + QLatin1Char(']');
}

QCoro::Task<bool> openRemoteDesktop(QString address) {
  const QStringList args{QStringLiteral("/v:") + bracketed(address)};
  try {
    co_return launcher() ? launcher()(QStringLiteral("xfreerdp"), args)
                         : startDetached(QStringLiteral("xfreerdp"), args);
  } catch (...) {
    logToAppLog(QStringLiteral("remote desktop: xfreerdp did not start: ") + errorText(std::current_exception()));
    co_return false;
  }
}

}  // namespace torvane::app::ui
