/*
 * Totals the regular files below a folder and formats sizes and times for display. dirStats walks
 * depth first with a stack of open folders instead of recursion, and gives control back to the
 * event loop at intervals so that a large tree does not block it. Folders and files that cannot be
 * opened or examined are left out of the totals without an error.
 */
#include "app/ui/shares/core/share_stats.h"

#include <QCoroTimer>
#include <QFile>
#include <QElapsedTimer>
#include <chrono>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/i18n.h"

namespace torvane::app::ui {

namespace {

// The open folders of a walk, closed however the walk ends.
struct DirStack {
  // Holds the chain from the root to the folder being read, so the number of open descriptors
  // grows with depth, not with the number of folders.
  std::vector<DIR*> dirs;
  ~DirStack() {
    for (DIR* d : dirs) ::closedir(d);
  }
  // Takes over the descriptor: closedir releases it later, or close does at once if no stream can
  // be made. A failed open arrives as a negative value and is ignored.
  void push(int fd) {
    if (fd < 0) return;
    if (DIR* d = ::fdopendir(fd))
      dirs.push_back(d);
    else
      ::close(fd);
  }
};

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

QCoro::Task<DirStats> dirStats(QString path) {
  DirStats st;
  DirStack stack;
  // A link given as the starting path is followed, unlike links met below it. If the open fails,
  // the result is empty.
  stack.push(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  timespec newest{};
  std::string newestName;
  QElapsedTimer slice;
  slice.start();
  unsigned n = 0;
  while (!stack.dirs.empty()) {
    DIR* d = stack.dirs.back();
    const dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      // Popped together with the close, otherwise the destructor would close the stream a second
      // time.
      stack.dirs.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    // The entry's type spares a stat for folders, links and the rest; only files need one.
    if (e->d_type == DT_DIR) {
      // Opening relative to the parent avoids building paths. O_NOFOLLOW still matters, as the
      // entry may have been replaced by a link since it was read.
      stack.push(::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    } else if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
      struct stat sb;
      if (::fstatat(::dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Needed for file systems that report DT_UNKNOWN, where only the stat reveals a folder.
      if (S_ISDIR(sb.st_mode)) {
        stack.push(::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      } else if (S_ISREG(sb.st_mode)) {
        ++st.files;
        st.bytes += sb.st_size;
        // The first file is taken whatever its date, since a time before 1970 would lose against
        // the zero start value.
        if (st.files == 1 || later(sb.st_mtim, newest)) {
          newest = sb.st_mtim;
          newestName.assign(name);
        }
      }
    }
    // The clock is read only at every 64th counted entry, and the walk yields once 4 ms have
    // passed. Restarting afterwards leaves the time spent suspended out of the next slice.
    if ((++n & 63) == 0 && slice.elapsed() >= 4) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      slice.restart();
    }
  }
  st.newestName = QFile::decodeName(QByteArray::fromStdString(newestName));
  // Seconds and nanoseconds are joined as milliseconds: 10 s and 250000000 ns give 10250. Without
  // files the time stays unset.
  if (st.files > 0) st.newest = QDateTime::fromMSecsSinceEpoch(qint64(newest.tv_sec) * 1000 + newest.tv_nsec / 1000000);
  co_return st;
}

// Units are powers of 1024: 1572864 gives "1.5 MB". Kilobytes are rounded to whole numbers, so
// 1048575 still shows as "1024 KB".
QString fmtBytes(int64_t n) {
  if (n >= 1073741824) return QString::number(double(n) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
  if (n >= 1048576) return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  return QString::number(double(n) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

// For 3 May 2025 at 14:05, the same day gives "Today 14:05", another day that year "5/3 14:05",
// and any other year "2025.5.3".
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
