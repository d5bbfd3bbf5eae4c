#include "talk/src/webdav/file_send.h"

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace torvane::talk {

namespace {

// sendfile has no MSG_NOSIGNAL: a SIGPIPE it raises is held back on this thread and taken.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void take_raised() {
    if (sigismember(&old_, SIGPIPE)) return;  // one blocked before us stays the caller's
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGPIPE)) return;
    timespec zero{0, 0};
    (void)sigtimedwait(&set_, nullptr, &zero);
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

FileSendResult send_file_range(int sock, int file, int64_t offset, uint64_t length, int stall_ms) {
  FileSendResult r;
  PipeSignalHeld held;
  off_t off = static_cast<off_t>(offset);
  while (r.sent < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - r.sent, 1u << 30));
    ssize_t n = sendfile(sock, file, &off, want);
    if (n > 0) {
      r.sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      r.error = EIO;  // the file is shorter than announced
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r.error = errno;
      if (r.error == EPIPE) held.take_raised();
      return r;
    }
    pollfd p{sock, POLLOUT, 0};
    int pr = poll(&p, 1, stall_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      r.error = EAGAIN;
      return r;
    }
    // Ready, or an error that the next sendfile reports.
  }
  return r;
}

}  // namespace torvane::talk
