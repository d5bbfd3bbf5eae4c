#pragma once
// File bodies put on a socket by sendfile: the bytes go from the page cache to the socket
// without a copy through user space.
#include <cstdint>

namespace torvane::talk {

struct FileSendResult {
  uint64_t sent = 0;  // bytes that left in this call
  int error = 0;      // 0: all sent; EAGAIN: the socket stayed full; else the failure
};

// Sends `length` bytes of `file` from `offset` on the non-blocking socket `sock`. A full socket
// is waited for up to `stall_ms` at a time before the call gives up with EAGAIN (the caller
// waits for the socket without holding a thread). A file that ends early gives EIO; a peer that
// is gone gives EPIPE without raising SIGPIPE. Blocks on disk reads: runs on a blocking-work
// thread.
FileSendResult send_file_range(int sock, int file, int64_t offset, uint64_t length, int stall_ms);

}  // namespace torvane::talk
