#pragma once
// The app's errors: each carries a message; shown or stored as text they read
// "Exception: " + the message (errorText).
#include <QString>
#include <exception>
#include <stdexcept>

namespace torvane::app {

class AppError : public std::runtime_error {
 public:
  explicit AppError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// The IPC connection was refused or not made in time: the service is not running.
class IpcSocketError : public AppError {
 public:
  using AppError::AppError;
};

// A reply value of the wrong type, or a reply that is not one UTF-8 JSON object.
class ReplyFormatError : public AppError {
 public:
  using AppError::AppError;
};

// A time limit passed (native worker calls).
class TimeoutError : public AppError {
 public:
  using AppError::AppError;
};

// "Exception: " + the message of an app error; other exceptions give their own text.
QString errorText(const std::exception& e);
QString errorText(std::exception_ptr e);

}  // namespace torvane::app
