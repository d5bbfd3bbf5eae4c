#include "app/ui/shares/core/share_stats.h"

#include <QCoroTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <chrono>

#include "app/core/i18n.h"

namespace torvane::app::ui {

QCoro::Task<DirStats> dirStats(QString path) {
  DirStats st;
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  QElapsedTimer slice;
  slice.start();
  while (it.hasNext()) {
    it.next();
    const QFileInfo fi = it.fileInfo();
    if (fi.exists() && fi.isFile()) {
      ++st.files;
      st.bytes += fi.size();
      const QDateTime m = fi.lastModified();
      if (!st.newest || m > *st.newest) {
        st.newest = m;
        st.newestName = fi.fileName();
      }
    }
    if (slice.elapsed() >= 4) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      slice.restart();
    }
  }
  co_return st;
}

QString fmtBytes(int64_t n) {
  if (n >= 1073741824) return QString::number(double(n) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
  if (n >= 1048576) return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  return QString::number(double(n) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

QString fmtWhen(const QDateTime& t, const QDateTime& now) {
  const QDate d = t.date(), today = now.date();
  const QString time = t.time().toString(QStringLiteral("HH:mm"));
  if (d == today)
    return i18n::tr(QStringLiteral("오늘 ") + time, QStringLiteral("Today ") + time,
                    {QStringLiteral("今天 ") + time, QStringLiteral("今天 ") + time, QStringLiteral("今日 ") + time});
  if (d.year() == today.year()) return QStringLiteral("%1/%2 %3").arg(d.month()).arg(d.day()).arg(time);
  return QStringLiteral("%1.%2.%3").arg(d.year()).arg(d.month()).arg(d.day());
}

}  // namespace torvane::app::ui
