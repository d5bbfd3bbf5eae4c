/*
 * Copies an old support folder into the current one, with the identity key file as the test on
 * both sides: if the current folder has it or the old one lacks it, nothing is done. The walk
 * makes folders and hands regular files one at a time to the copier, which works on raw
 * descriptors to control modes and links. Failures below travel up as AppError, and the entry
 * function turns them into 0.
 */
#include "app/core/support_dir_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "app/core/app_error.h"
#include "app/core/identity_vault.h"

namespace torvane::app::support_dir_migration {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, int err) {
  throw AppError(what + QLatin1Char(' ') + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)));
}

// Copies one regular file to a destination that must not exist yet; the destination is made
// readable by this user only until it carries the source's mode.
void copyFile(const QString& from, const QString& to) {
  const QByteArray src = QFile::encodeName(from), dst = QFile::encodeName(to);
  // O_NOFOLLOW refuses a file that turned into a link after the walk looked at it.
  const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) fail(QStringLiteral("cannot open"), from, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    fail(QStringLiteral("cannot read"), from, e);
  }
  // O_EXCL makes the check and the creation one step, so a file that appears after the walk's own
  // test is not overwritten.
  const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    if (e == EEXIST) return;  // appeared meanwhile: the current folder's file stays
    fail(QStringLiteral("cannot create"), to, e);
  }
  char buf[65536];
  ssize_t n;
  int err = 0;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    // A write may take only part: of 65536 bytes, a first write of 40000 leaves 25536 to go from
    // offset 40000.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (n < 0) err = errno;
  // Set only after the content is in; unlike the mode given to open(), fchmod() is not cut by the
  // umask.
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  // close() can still report a write error. A failed copy is removed, or a later walk would take
  // the partial file for an existing one and skip it.
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(dst.constData());
    fail(QStringLiteral("cannot copy to"), to, err);
  }
}

}  // namespace

std::optional<QString> legacyDir() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return std::nullopt;
    base = home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/com.qovesk/Vesk");
}

int copyTree(const QString& source, const QString& target) {
  int copied = 0;
  const QString root = QDir(source).absolutePath();
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    // Cuts the root and its slash: root /a/b and path /a/b/c/d give c/d.
    const QString rel = path.mid(root.size() + 1);
    const QString dest = QDir(target).filePath(rel);
    // Tested first, because isDir() and isFile() look through a link at its target.
    if (info.isSymLink()) continue;
    if (info.isDir()) {
      if (!QDir().mkpath(dest)) fail(QStringLiteral("cannot create"), dest, errno);
      continue;
    }
    if (!info.isFile()) continue;
    // exists() is false for a link whose target is missing, so links are asked for separately.
    if (QFileInfo(dest).exists() || QFileInfo(dest).isSymLink()) continue;
    const QString parent = QFileInfo(dest).absolutePath();
    if (!QDir().mkpath(parent)) fail(QStringLiteral("cannot create"), parent, errno);
    copyFile(path, dest);
    ++copied;
  }
  return copied;
}

int migrateSupportDirIfNeeded(const QString& currentDir, const std::optional<QString>& legacy) {
  try {
    const QString marker = QString::fromLatin1(kIdentityKeyFile);
    if (QFileInfo::exists(QDir(currentDir).filePath(marker))) return 0;
    if (!legacy || legacy->isEmpty() || !QFileInfo(*legacy).isDir()) return 0;
    if (!QFileInfo(QDir(*legacy).filePath(marker)).isFile()) return 0;
    if (!QDir().mkpath(currentDir)) return 0;
    return copyTree(*legacy, currentDir);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace torvane::app::support_dir_migration
