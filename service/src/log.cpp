#include "service/src/log.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/fs_util.h"
#include "common/thread_util.h"

namespace torvane::service {

uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string format_log_line(uint64_t secs, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  line += '[';
  line += std::to_string(secs);
  line += "] ";
  line.append(text);
  line += '\n';
  return line;
}

// A write cut short is continued; any other failure loses the line.
static void write_fully(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

LogQueue::LogQueue(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {}

LogQueue::~LogQueue() { stop(); }

void LogQueue::push(std::string line) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;  // receiver gone: not counted
    if (q_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    q_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void LogQueue::start_writer() {
  writer_ = std::thread([this] {
    set_current_thread_name("log-writer");
    writer_loop();
  });
}

void LogQueue::hold_writer(bool held) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

bool LogQueue::drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return idle_cv_.wait_for(lk, timeout, [&] { return q_.empty() && !writing_; });
}

void LogQueue::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void LogQueue::writer_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    bool got = cv_.wait_for(lk, std::chrono::milliseconds(500),
                            [&] { return stop_ || (!held_ && !q_.empty()); });
    if (stop_ && (held_ || q_.empty())) return;
    if (held_) continue;  // held back (tests): neither drain nor report
    if (!got) {
      uint64_t n = dropped_.exchange(0);
      if (n != 0) {
        std::string line = format_log_line(unix_seconds(),
                                           "logger: " + std::to_string(n) + " lines dropped (queue full)");
        lk.unlock();
        write_fully(fd_, line);
        lk.lock();
      }
      continue;
    }
    // Take the first line and everything already waiting.
    std::deque<std::string> batch;
    batch.swap(q_);
    writing_ = true;
    lk.unlock();
    for (auto& line : batch) write_fully(fd_, line);
    lk.lock();
    writing_ = false;
    if (q_.empty()) idle_cv_.notify_all();
  }
}

namespace {
std::mutex g_stderr_mu;
std::atomic<LogQueue*> g_queue{nullptr};
std::mutex g_path_mu;
std::optional<std::string> g_path;
}  // namespace

std::optional<std::string> log_file_path() {
  std::lock_guard<std::mutex> lk(g_path_mu);
  return g_path;
}

static void write_stderr(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_stderr_mu);
  write_fully(STDERR_FILENO, line);
}

void log_line(std::string_view text) {
  std::string line = format_log_line(unix_seconds(), text);
  write_stderr(line);
  if (LogQueue* q = g_queue.load(std::memory_order_acquire)) q->push(std::move(line));
}

void log_init_in(const std::string& folder) {
  std::string path = folder + "/vesk_service.log";
  std::string old = path + ".1";
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lk(g_path_mu);
    if (!g_path) g_path = path;
  }
  auto* q = new LogQueue(fd);  // lives for the whole process
  LogQueue* expected = nullptr;
  if (!g_queue.compare_exchange_strong(expected, q)) {
    delete q;
    ::close(fd);
    return;
  }
  q->start_writer();
}

bool log_flush(std::chrono::milliseconds timeout) {
  LogQueue* q = g_queue.load(std::memory_order_acquire);
  return q ? q->drain(timeout) : true;
}

void log_init() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  std::string exe(buf, static_cast<size_t>(n));
  auto pos = exe.find_last_of('/');
  if (pos == std::string::npos) return;
  log_init_in(pos == 0 ? "/" : exe.substr(0, pos));
}

void facade_log(LogLevel level, std::string_view message) {
  const char* name = "DEBUG";
  switch (level) {
    case LogLevel::Error: name = "ERROR"; break;
    case LogLevel::Warn: name = "WARN"; break;
    case LogLevel::Info: name = "INFO"; break;
    case LogLevel::Debug: name = "DEBUG"; break;
    case LogLevel::Trace: return;  // above the maximum level Debug
  }
  std::string text = "wintun_dll[";
  text += name;
  text += "]: ";
  text.append(message);
  log_line(text);
}

Panic::Panic(std::string message, std::source_location loc)
    : message_(std::move(message)), where_(loc) {}

void panic(std::string message, std::source_location loc) { throw Panic(std::move(message), loc); }

std::string panic_payload_text(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "non-string panic payload";
  }
}

void service_panic_hook(const std::exception_ptr& ex, std::source_location fallback) {
  std::source_location where = fallback;
  std::optional<std::string> msg;
  try {
    std::rethrow_exception(ex);
  } catch (const Panic& p) {
    where = p.where();
    msg = p.what();
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (const std::string& s) {
    msg = s;
  } catch (const char* s) {
    msg = s;
  } catch (...) {
  }
  std::string name = current_thread_name().empty() ? "<unnamed>" : current_thread_name();
  std::string info = std::string("panicked at ") + where.file_name() + ":" +
                     std::to_string(where.line()) + ":" + std::to_string(where.column());
  if (msg) info += ":\n" + *msg;
  std::string text = "panic in thread '" + name + "': " + info;
  log_line(text);
  std::string line = format_log_line(unix_seconds(), text);
  write_stderr(line);
  if (auto path = log_file_path()) {
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      write_fully(fd, line);
      ::close(fd);
    }
  }
}

void spawn_thread(std::string name, std::function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)] {
      if (!name.empty()) set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        service_panic_hook(std::current_exception());
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    panic(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace torvane::service
