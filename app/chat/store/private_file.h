#pragma once
// A file this process alone made (never an existing file, never through a link), written piece
// by piece and renamed over its target when complete; removed again unless it was kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "app/core/app_error.h"

namespace torvane::app::chat {

class PrivateFile {
 public:
  // `what` names the file in the error; `replace`: a file left at `path` is removed first.
  PrivateFile(const QString& path, const QString& what, bool replace) : path_(QFile::encodeName(path)) {
    if (replace) ::unlink(path_.constData());
    fd_ = ::open(path_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw AppError(QStringLiteral("cannot create %1: %2").arg(what, errnoText()));
  }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.constData());
  }
  void write(const char* d, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, d, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw AppError(QStringLiteral("write failed: ") + errnoText());
      }
      d += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Closes and renames over `target`, with `mode` when given (else owner-only).
  void keepAs(const QString& target, std::optional<mode_t> mode = std::nullopt) {
    if (mode) ::fchmod(fd_, *mode);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw AppError(QStringLiteral("close failed: ") + errnoText());
    if (::rename(path_.constData(), QFile::encodeName(target).constData()) != 0)
      throw AppError(QStringLiteral("rename failed: ") + errnoText());
    kept_ = true;
  }

 private:
  static QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }
  QByteArray path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace torvane::app::chat
