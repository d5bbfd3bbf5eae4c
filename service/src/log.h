#pragma once
// The service log: one file beside the program (vesk_service.log; earlier runs, and the parts
// of a run beyond kLogRotateBytes, in .1 to .5, newest first), a copy of each line on standard
// error, and a bounded queue to a writer thread so that callers never wait for the disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/owned_thread.h"
#include "common/source_location.h"

namespace torvane::service {

constexpr size_t kLogQueueCapacity = 8192;
// The longest text of one line; a longer one is cut, ending in "... [cut, {} bytes]" with its
// whole length.
constexpr size_t kLogLineMaxBytes = 8192;
// The file is moved to .1 at every start and when it grows past this size; .1 to .4 move up
// by one and the oldest (.5) is deleted.
constexpr uint64_t kLogRotateBytes = 8u << 20;
constexpr unsigned kLogKeptFiles = 5;

// Seconds since 1970 by the system clock, 0 before 1970.
uint64_t unix_seconds();

// "[{secs}] {text}\n", the text escaped as escape_log_text does (whoever wrote it, a line of
// the log is one line and carries no terminal controls) and cut to kLogLineMaxBytes.
std::string format_log_line(uint64_t secs, std::string_view text);

// Text made one safe line of at most `max_bytes`: line feed, carriage return
// and tab become \n, \r and \t, other control characters \xHH (C1 controls \u00HH), bytes
// that are not UTF-8 \xHH; a longer result is cut as above.
std::string escape_log_text(std::string_view text, size_t max_bytes = kLogLineMaxBytes);

// Moves `path` to `path`.1, each `path`.N to .N+1 and deletes .`keep`. Failures are ignored.
void rotate_log_files(const std::string& path, unsigned keep = kLogKeptFiles);

// Size rotation of a queue's file: when set, the writer rotates `path` before a line would
// take the file past `max_bytes`, and goes on in a fresh file.
struct LogRotation {
  std::string path;
  uint64_t max_bytes = kLogRotateBytes;
  unsigned keep = kLogKeptFiles;
};

// The queue and writer behind log_line. The process has one (see log_init); tests make their own.
class LogQueue {
 public:
  LogQueue(int fd, size_t capacity = kLogQueueCapacity, LogRotation rotation = {});
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Tries once to queue a formatted line; counts it as dropped when the queue is full.
  void push(std::string line);
  // Starts the "log-writer" thread.
  void start_writer();
  // Test hook: while held, the writer takes nothing from the queue.
  void hold_writer(bool held);
  // Waits until the queue is empty and the writer idle (tests only), up to `timeout`.
  bool drain(std::chrono::milliseconds timeout);
  uint64_t dropped() const { return dropped_.load(); }
  // Stops and joins the writer (tests only; the process-wide queue lives forever).
  void stop();

 private:
  void writer_loop(std::stop_token stop);
  void write_line(const std::string& line);

  int fd_;
  size_t capacity_;
  LogRotation rotation_;
  uint64_t file_bytes_ = 0;  // writer only
  std::mutex mu_;
  std::condition_variable_any cv_;  // also woken by the writer's stop request
  std::condition_variable idle_cv_;
  std::deque<std::string> q_;
  bool held_ = false;
  bool stop_ = false;  // no more lines taken
  bool writing_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::jthread writer_;
};

// Writes one line to the service log; never blocks on the disk and never fails.
void log_line(std::string_view text);

// Opens the log beside the program (rotating the earlier ones) and starts the writer.
void log_init();
// As log_init, with an explicit folder (tests).
void log_init_in(const std::string& folder);

// Waits up to `timeout` for queued lines to reach the file (used just before the process ends).
bool log_flush(std::chrono::milliseconds timeout);

// Path of vesk_service.log once log_init has created it.
std::optional<std::string> log_file_path();

// The logging facade's record form for the libraries: "wintun_dll[LEVEL]: message".
enum class LogLevel { Error, Warn, Info, Debug, Trace };
void facade_log(LogLevel level, std::string_view message);

// A panic: an unrecoverable failure that unwinds the thread, carrying its source location.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message, SourceLocation loc = SourceLocation::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const SourceLocation& where() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

[[noreturn]] void panic(std::string message, SourceLocation loc = SourceLocation::current());

// Records a panic as the panic hook does: "panic in thread '{name}': panicked at file:line:col"
// plus ":\n{message}" when there is one (name and message escaped); to the log queue, to stderr,
// and appended to the file.
void service_panic_hook(const std::exception_ptr& ex, SourceLocation fallback = SourceLocation::current());

// Message of an exception: its text, or "non-string panic payload".
std::string panic_payload_text(const std::exception_ptr& ex);

// Starts an owned thread whose body runs under the panic hook. Throws std::system_error when
// the thread cannot be created.
OwnedThread owned_thread(std::string name, OwnedThread::Body body);

}  // namespace torvane::service
