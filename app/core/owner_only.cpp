/*
 * Takes group and other access off files and folders, creates private folders and names the user
 * behind a socket. tighten opens the top folder and walk goes down from it, working on open
 * descriptors and on names relative to them, so that links are not followed. ownFolder handles a
 * single folder and, unlike tighten, reports a failed permission change.
 */
#include "app/core/owner_only.h"

#include <dirent.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstring>

namespace torvane::app::owner_only {

namespace {

// Folders keep their owner's bits plus search; files only their owner's bits.
mode_t tightened(const struct stat& st) {
  // A file at 0644 becomes 0600 and one at 0750 becomes 0700; a folder at 0055 becomes 0700.
  return S_ISDIR(st.st_mode) ? ((st.st_mode & 0700) | 0700) : (st.st_mode & 0700);
}

// `fd` is an open folder (taken over and closed); `dev` the file system the walk stays on.
void walk(int fd, dev_t dev, int depth) {
  // On success the stream owns fd and closedir closes it; only the failure branch closes it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const uid_t me = ::getuid();
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // A link is examined as itself, so it is neither a regular file nor a folder below and is
    // passed over.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) continue;
    if (S_ISREG(st.st_mode)) {
      if (st.st_uid == me && (st.st_mode & 077)) ::fchmodat(fd, e->d_name, tightened(st), 0);
    } else if (S_ISDIR(st.st_mode) && depth < 64) {
      const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat again {};
      // The name may have come to mean another folder since fstatat, so the opened one is checked
      // again and changed through its descriptor.
      if (::fstat(sub, &again) != 0 || again.st_dev != dev) {
        ::close(sub);
        continue;
      }
      if (again.st_uid == me && (again.st_mode & 077)) ::fchmod(sub, tightened(again));
      // Another user's folder keeps its mode but is still entered, since this user's files may lie
      // inside.
      walk(sub, dev, depth + 1);
    }
  }
  ::closedir(d);
}

}  // namespace

bool ownFolder(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  // An existing path is no failure yet; the open and the owner check below decide whether it will
  // do.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  if (ok && (st.st_mode & 077)) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
  ::close(fd);
  return ok;
}

long peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

mode_t restrictNewFiles() { return ::umask(077); }

bool tighten(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Failed changes here and in walk are passed over, so true does not promise that everything was
  // tightened.
  if (st.st_uid == ::getuid() && (st.st_mode & 077)) ::fchmod(fd, tightened(st));
  walk(fd, st.st_dev, 0);
  return true;
}

}  // namespace torvane::app::owner_only
