/*
 * Scans the kernel's TCP table for a listening row on the port and returns that row's inode column
 * as text.
 */
#include "app/core/platform/service_instance.h"

#include <QFile>
#include <QStringList>

namespace torvane::app {

QString ipcListenerInstance(uint16_t port, const QString& table) {
  QFile f(table);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  // Port 8080 becomes ":1F90", matching the end of "0100007F:1F90".
  const QString portHex = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
  f.readLine();  // header
  while (!f.atEnd()) {
    const QStringList cols = QString::fromLatin1(f.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // sl local rem st queues timer retr uid timeout inode ...
    if (cols.size() < 10) continue;
    // State 0A is a listening socket; connections on the same port have other states.
    if (cols[1].endsWith(portHex) && cols[3] == QLatin1String("0A")) return cols[9];
  }
  return {};
}

}  // namespace torvane::app
