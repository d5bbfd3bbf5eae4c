#pragma once
// I/O outcomes of the talk host's file and sync operations: an error kind, the message text
// that callers log or answer with, and the system error number when there is one.
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace torvane::talk {

using torvane::UniqueFd;

enum class IoErrorKind { InvalidData, InvalidInput, AlreadyExists, NotFound, TimedOut, UnexpectedEof, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_error = 0;
};

// The error of a system call: strerror text of `err`.
IoError os_error(int err);
inline IoError io_error(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message), 0}; }

// Success, or the I/O error (an IoError converts to a failure).
class [[nodiscard]] IoStatus : public Result<void, IoError> {
 public:
  using Result<void, IoError>::Result;
  IoStatus() = default;
  IoStatus(IoError error) : Result<void, IoError>(fail(std::move(error))) {}
};

// The value, or the I/O error (an IoError converts to a failure).
template <class T>
class [[nodiscard]] IoResult : public Result<T, IoError> {
 public:
  using Result<T, IoError>::Result;
  IoResult(IoError error) : Result<T, IoError>(fail(std::move(error))) {}
};

// Writes all bytes to a descriptor (retrying short writes and EINTR).
IoStatus write_fd_all(int fd, const char* data, size_t n);

}  // namespace torvane::talk
