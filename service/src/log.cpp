/*
 * Turns text into escaped, timestamped lines, copies each to standard error and hands it to a
 * bounded queue whose single writer thread appends to the log file. Callers go through emit_line,
 * which writes standard error itself and then pushes to the queue published in g_queue; before
 * log_init_in has published one, lines reach standard error only. The writer takes everything
 * waiting in one batch, writes it with the lock released, and rotates the file by size between
 * lines. Panic records take the same path and are also appended straight to the file.
 */
#include "service/src/log.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "common/thread_util.h"
#include "common/unique_fd.h"

namespace torvane::service {

uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

namespace {

// `whole` is the size of the input in bytes, before escaping makes it longer.
std::string cut_marker(size_t whole) { return "... [cut, " + std::to_string(whole) + " bytes]"; }

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
size_t utf8_sequence(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty. The lead byte only proposes a length;
  // utf8_valid has the last word on the sequence.
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || n > s.size()) return 0;
  return utf8_valid(s.substr(0, n)) ? n : 0;
}

// Writes the highest hex digit first and pads with zeros: v = 0x9b with 4 digits gives 009b.
void append_hex_escape(std::string& out, const char* prefix, unsigned v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

std::string format_log_line(uint64_t secs, std::string_view text) {
  std::string line = "[" + std::to_string(secs) + "] ";
  line += escape_log_text(text);
  line += '\n';
  return line;
}

std::string escape_log_text(std::string_view text, size_t max_bytes) {
  const std::string marker = cut_marker(text.size());
  // Room for text once the marker is added. For 10000 bytes of input and a limit of 8192, the
  // marker is 22 bytes long and the budget 8170.
  const size_t budget = max_bytes > marker.size() ? max_bytes - marker.size() : 0;
  std::string out;
  size_t cut_at = std::string::npos;  // length of the output that still leaves room for the marker
  size_t i = 0;
  while (i < text.size()) {
    size_t before = out.size();
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7F)
        append_hex_escape(out, "\\x", c, 2);
      else
        out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8_sequence(text.substr(i))) {
      // A sequence found here has at least two bytes, so text[i + 1] exists.
      unsigned next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next < 0xA0)
        append_hex_escape(out, "\\u", next, 4);  // U+0080..U+009F
      else
        out.append(text.substr(i, n));
      i += n;
    } else {
      // Only the one bad byte is consumed and decoding starts again at the next: E2 82 followed by
      // 'A' becomes \xe2\x82A.
      append_hex_escape(out, "\\x", c, 2);
      ++i;
    }
    // Remembers the output length before the first unit that passes the budget, so a cut never
    // splits an escape or a UTF-8 sequence. The loop goes on, because text that ends between the
    // budget and max_bytes is kept whole, without a marker.
    if (out.size() > budget && cut_at == std::string::npos) cut_at = before;
    if (out.size() > max_bytes) {
      out.resize(cut_at);
      out += marker;
      return out;
    }
  }
  return out;
}

void rotate_log_files(const std::string& path, unsigned keep) {
  struct stat st {};
  // With no current file nothing moves, so the numbered files keep their places.
  if (::stat(path.c_str(), &st) != 0) return;
  if (keep == 0) {
    ::unlink(path.c_str());
    return;
  }
  ::unlink((path + "." + std::to_string(keep)).c_str());
  // Goes from the oldest down, since rename replaces its target. With keep = 3, .3 is deleted, .2
  // becomes .3, .1 becomes .2, and then the current file becomes .1.
  for (unsigned n = keep; n > 1; --n)
    ::rename((path + "." + std::to_string(n - 1)).c_str(), (path + "." + std::to_string(n)).c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

// A write cut short is continued; any other failure loses the line.
static void write_fully(int fd, const std::string& s) { (void)write_all(fd, s.data(), s.size()); }

LogQueue::LogQueue(int fd, size_t capacity, LogRotation rotation)
    : fd_(fd), capacity_(capacity), rotation_(std::move(rotation)) {
  // Bytes already in the file count towards the rotation limit.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) file_bytes_ = static_cast<uint64_t>(st.st_size);
}

// The writer's one way to the file: rotates first when the line would take it past the limit.
void LogQueue::write_line(const std::string& line) {
  // An empty file is not rotated, so a single line longer than the limit is still written.
  if (!rotation_.path.empty() && file_bytes_ > 0 && file_bytes_ + line.size() > rotation_.max_bytes) {
    rotate_log_files(rotation_.path, rotation_.keep);
    UniqueFd fresh(::open(rotation_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    // If opening or dup3 fails, fd_ still names the old file and the line goes there.
    if (fresh && ::dup3(fresh.get(), fd_, O_CLOEXEC) >= 0) file_bytes_ = 0;  // the same number names the fresh file
  }
  write_fully(fd_, line);
  file_bytes_ += line.size();
}

LogQueue::~LogQueue() { stop(); }

void LogQueue::push(std::string line) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked under the same lock that stop() takes to set it, so no line enters the queue after
    // that.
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
  writer_ = std::jthread([this](std::stop_token stop) {
    set_current_thread_name("log-writer");
    writer_loop(std::move(stop));
  });
}

void LogQueue::hold_writer(bool held) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

// writing_ is needed as well as the empty queue: the writer empties q_ before its batch has
// reached the file.
bool LogQueue::drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return idle_cv_.wait_for(lk, timeout, [&] { return q_.empty() && !writing_; });
}

// stop_ is set before the stop request, so the queue can only shrink while the writer finishes it.
// A second call finds the thread already joined and does nothing more.
void LogQueue::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void LogQueue::writer_loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Wakes for a line, a stop request or after 500 ms; the timeout gives the writer a turn to
    // report dropped lines.
    bool got = cv_.wait_for(lk, stop, std::chrono::milliseconds(500), [&] { return !held_ && !q_.empty(); });
    // A stop alone does not end the loop: queued lines are written first, unless the writer is
    // held.
    if (stop.stop_requested() && (held_ || q_.empty())) return;
    if (held_) continue;  // held back (tests): neither drain nor report
    if (!got) {
      // Taking the count and zeroing it in one step reports each dropped line once, and lets drops
      // during the write count towards the next report.
      uint64_t n = dropped_.exchange(0);
      if (n != 0) {
        std::string line = format_log_line(unix_seconds(),
                                           "logger: " + std::to_string(n) + " lines dropped (queue full)");
        lk.unlock();
        write_line(line);
        lk.lock();
      }
      continue;
    }
    // Take the first line and everything already waiting.
    std::deque<std::string> batch;
    // The swap keeps the lock short; while this batch is being written, callers can queue up to
    // capacity_ further lines.
    batch.swap(q_);
    writing_ = true;
    lk.unlock();
    for (auto& line : batch) write_line(line);
    lk.lock();
    writing_ = false;
    // Lines pushed during the write need another round before drain() may return.
    if (q_.empty()) idle_cv_.notify_all();
  }
}

namespace {
// Keeps lines from different threads from mixing on standard error.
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

// A formatted line to standard error and the queue.
static void emit_line(std::string line) {
  // Standard error comes first because the push moves the line away.
  write_stderr(line);
  // The acquire load pairs with the exchange in log_init_in, so a thread that sees the pointer
  // also sees a fully built queue.
  if (LogQueue* q = g_queue.load(std::memory_order_acquire)) q->push(std::move(line));
}

void log_line(std::string_view text) { emit_line(format_log_line(unix_seconds(), text)); }

void log_init_in(const std::string& folder) {
  std::string path = folder + "/vesk_service.log";
  rotate_log_files(path);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!file) return;
  {
    std::lock_guard<std::mutex> lk(g_path_mu);
    if (!g_path) g_path = path;
  }
  auto* q = new LogQueue(file.get(), kLogQueueCapacity, LogRotation{path});  // lives for the whole process
  LogQueue* expected = nullptr;
  // Only the first call publishes its queue. A later one deletes its own, and `file` closes the
  // descriptor on return, as LogQueue does not close it. Lines pushed before start_writer wait in
  // the queue.
  if (!g_queue.compare_exchange_strong(expected, q)) {
    delete q;
    return;
  }
  (void)file.release();  // the queue writes to it for the whole process
  q->start_writer();
}

bool log_flush(std::chrono::milliseconds timeout) {
  LogQueue* q = g_queue.load(std::memory_order_acquire);
  return q ? q->drain(timeout) : true;
}

void log_init() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // there is no log file.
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

Panic::Panic(std::string message, SourceLocation loc) : message_(std::move(message)), where_(loc) {}

void panic(std::string message, SourceLocation loc) { throw Panic(std::move(message), loc); }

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

// Panic is caught ahead of std::exception, its base, because only it carries its own location; the
// others are reported at `fallback`. An unknown type leaves `msg` empty, and the record ends after
// the location.
void service_panic_hook(const std::exception_ptr& ex, SourceLocation fallback) {
  SourceLocation where = fallback;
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
  std::string info = std::string("panicked at ") + where.file_name() + ":" + std::to_string(where.line()) + ":" +
                     std::to_string(where.column());
  // The record's own line break stays; the thread's name and the message are escaped.
  std::string line = format_log_line(unix_seconds(), "panic in thread '" + name + "': " + info);
  // Goes in before the line feed that format_log_line puts last, so the record still ends with
  // exactly one.
  if (msg) line.insert(line.size() - 1, ":\n" + escape_log_text(*msg));
  emit_line(line);
  write_stderr(line);
  // Appended without waiting for the writer thread, so the record does not depend on the queue
  // being written before the process ends.
  if (auto path = log_file_path()) {
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd) write_fully(fd.get(), line);
  }
}

// The catch sits inside the thread's function, so an exception from the body is recorded and the
// thread then ends normally.
OwnedThread owned_thread(std::string name, OwnedThread::Body body) {
  return OwnedThread(std::move(name), [body = std::move(body)](std::stop_token stop) {
    try {
      body(std::move(stop));
    } catch (...) {
      service_panic_hook(std::current_exception());
    }
  });
}

}  // namespace torvane::service
