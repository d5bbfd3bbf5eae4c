#pragma once
// I/O outcomes of the talk host's file and sync operations: an error kind, the message text
// that callers log or answer with, and the system error number when there is one.
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/unique_fd.h"

namespace torvane::talk {

using torvane::UniqueFd;

enum class IoErrorKind { InvalidData, InvalidInput, AlreadyExists, NotFound, TimedOut,
                         UnexpectedEof, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_error = 0;
};

// The error of a system call: strerror text of `err`.
IoError os_error(int err);
inline IoError io_error(IoErrorKind kind, std::string message) {
  return IoError{kind, std::move(message), 0};
}

// nullopt on success.
using IoStatus = std::optional<IoError>;

template <class T>
class IoResult {
 public:
  IoResult(T value) : v_(std::move(value)) {}
  IoResult(IoError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

// Writes all bytes to a descriptor (retrying short writes and EINTR).
IoStatus write_fd_all(int fd, const char* data, size_t n);

}  // namespace torvane::talk
