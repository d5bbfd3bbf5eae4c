/*
 * Maps errno values to IoError kinds and writes whole buffers to a descriptor, reporting a failed
 * write through that same mapping.
 */
#include "talk/src/talk_io.h"

#include <unistd.h>

#include "common/fs_util.h"

namespace torvane::talk {

IoError os_error(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == ENOENT) kind = IoErrorKind::NotFound;
  if (err == EEXIST) kind = IoErrorKind::AlreadyExists;
  // EAGAIN counts as a time-out too, so write_fd_all gives up on a full non-blocking descriptor
  // instead of spinning.
  if (err == ETIMEDOUT || err == EAGAIN) kind = IoErrorKind::TimedOut;
  return IoError{kind, errno_text(err), err};
}

IoStatus write_fd_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace torvane::talk
