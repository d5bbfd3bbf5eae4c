#pragma once
// Appending to a file of the chat store that only its owner may read: created 0600, never
// through a link, and an older file made with looser rights is narrowed on the next append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>

namespace torvane::app {

inline bool appendOwnerOnly(const QString& path, const QByteArray& bytes) {
  const QByteArray p = QFile::encodeName(path);
  const int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  const char* d = bytes.constData();
  size_t n = static_cast<size_t>(bytes.size());
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::write(fd, d, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace torvane::app
