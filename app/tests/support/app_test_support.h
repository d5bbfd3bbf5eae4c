#pragma once
// Test support for the app's core: one Qt event loop for the test program, running a
// coroutine to its end, a plain-socket stand-in of the service's IPC port, and the
// coordination server stand-in started per test program.
#include <QCoroTask>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/support/proc_harness.h"

namespace torvane::testing {

// The test program's QCoreApplication (made on first use).
void ensureQtApp();

// A QString as UTF-8, for comparing and printing in expectations.
inline std::string s(const QString& q) { return q.toStdString(); }

// Runs a task on the event loop until it completes; its exception is rethrown here.
void runUntil(const bool& done);
template <class T>
T runTask(QCoro::Task<T> task) {
  ensureQtApp();
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto wrap = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
    try {
      value.emplace(co_await std::move(t));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  auto w = wrap(std::move(task));
  runUntil(done);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}
inline void runTask(QCoro::Task<void> task) {
  ensureQtApp();
  std::exception_ptr error;
  bool done = false;
  auto wrap = [&](QCoro::Task<void> t) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  auto w = wrap(std::move(task));
  runUntil(done);
  if (error) std::rethrow_exception(error);
}

// Polls `pred` while running the event loop, until it holds or `timeout` passes.
bool waitWithEvents(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// An IPC server on 127.0.0.1 (`port`, or an ephemeral one) that reads each request to the end of the stream
// and answers with `reply(request)`; it keeps every request text. A plain socket server: Qt's
// would take the client's half-close for a close.
class FakeIpcServer {
 public:
  explicit FakeIpcServer(std::function<std::string(const std::string&)> reply, uint16_t port = 0);
  ~FakeIpcServer();
  uint16_t port() const { return port_; }
  std::vector<std::string> requests();
  size_t connections() const { return connections_; }

 private:
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Moves this (the event loop's) thread into a namespace and back; sockets made meanwhile stay
// in it.
class EnterNetns {
 public:
  explicit EnterNetns(const Netns& ns);
  ~EnterNetns();
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Stops each started child: SIGTERM, then SIGKILL when it has not ended within 20 s.
void stopChildren(std::initializer_list<Child*> children);

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
uint16_t unusedLoopbackPort();

// A file of `bytes` random bytes (false when it cannot be written), and a file's SHA-256 in hex
// (empty when it cannot be read).
bool writeRandomFile(const QString& path, qint64 bytes);
QByteArray fileSha256(const QString& path);

// standins/coord started with its own test CA in a temporary folder.
class CoordStandin {
 public:
  CoordStandin();
  ~CoordStandin();
  QString baseUrl() const;
  QString caFile() const;
  // POST to a /test/ route; the reply object.
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  // The requests received since the last call (method, path, query, content_type, body).
  nlohmann::json takeRequests();

 private:
  TempDir dir_;
  Child child_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;  // the /test/ routes over plain HTTP
};

}  // namespace torvane::testing
