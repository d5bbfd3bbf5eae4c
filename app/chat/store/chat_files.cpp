/*
 * Writes whole files by filling and flushing a temporary sibling, then renaming it over the
 * target. writeFileAtomicOnce() gives up at the first error, while writeFileAtomic() retries the
 * rename and finally writes in place. Both build on writeSynced() and renameOver(), which return
 * an error text or nothing.
 */
#include "app/chat/store/chat_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/core/app_error.h"
#include "common/fs_util.h"

namespace torvane::app::chat {
namespace {

std::atomic<uint64_t> gCounter{1};
RenameFn gRename;

std::optional<QString> writeSynced(const QString& path, const QByteArray& bytes, bool truncateOnly) {
  const QByteArray p = QFile::encodeName(path);
  // The mode applies only when the file is created; an existing one keeps its own.
  const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return QString::fromStdString(errno_text(errno));
  bool ok = write_all(fd, bytes.constData(), static_cast<size_t>(bytes.size())) && ::fsync(fd) == 0;
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  (void)truncateOnly;
  if (!ok) return QString::fromStdString(errno_text(err));
  return std::nullopt;
}

std::optional<QString> renameOver(const QString& from, const QString& to) {
  // A test's replacement takes over the whole step, the folder sync included.
  if (gRename) return gRename(from, to);
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    return QString::fromStdString(errno_text(errno));
  }
  // The folder entry itself reaches the disk too.
  const QByteArray dir = QFile::encodeName(QFileInfo(to).absolutePath());
  const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already succeeded here, so a folder that cannot be opened or synced is not
  // reported as an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace

void setRenameForTest(RenameFn fn) { gRename = std::move(fn); }

void makePrivateDir(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  // A change of mode is a journal write that can wait for another thread's fsync: only when needed.
  struct stat st {};
  if (::stat(p.constData(), &st) == 0 && (st.st_mode & 07777) == 0700) return;
  ::chmod(p.constData(), 0700);
}

QString atomicTempName(const QString& path) {
  // The counter is atomic, so calls from several threads get different names.
  return path + QLatin1Char('.') + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('.') +
         QString::number(gCounter.fetch_add(1)) + QStringLiteral(".tmp");
}

std::optional<QString> writeFileAtomicOnce(const QString& path, const QByteArray& bytes) {
  const QString tmp = atomicTempName(path);
  if (auto e = writeSynced(tmp, bytes, false)) {
    QFile::remove(tmp);
    return e;
  }
  if (auto e = renameOver(tmp, path)) {
    QFile::remove(tmp);
    return e;
  }
  return std::nullopt;
}

void writeFileQuietly(const QString& path, const QByteArray& bytes) { (void)writeFileAtomicOnce(path, bytes); }

QCoro::Task<void> writeFileAtomic(QString path, QByteArray bytes) {
  using namespace std::chrono_literals;
  const QString tmp = atomicTempName(path);
  if (auto e = writeSynced(tmp, bytes, false)) {
    QFile::remove(tmp);
    throw AppError(*e);
  }
  const std::chrono::milliseconds waits[] = {40ms, 80ms, 160ms};
  // The bytes are already on disk; only the rename repeats. Four attempts with three waits between
  // them add up to 280 ms of waiting.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!renameOver(tmp, path)) co_return;
    if (attempt < 3) co_await QCoro::sleepFor(waits[attempt]);
  }
  // This truncates the target itself, so unlike a rename it can leave a partial file if
  // interrupted. The temporary file is removed before any error is thrown.
  const auto direct = writeSynced(path, bytes, true);
  QFile::remove(tmp);
  if (direct) throw AppError(*direct);
}

}  // namespace torvane::app::chat
