#pragma once
// Lines about refused callers, throttled per key: at most one line of a key every interval, so
// a caller reconnecting in a loop cannot flood the log (and rotate its history away). The
// lines held back in between are counted and reported before the next line of that key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log_sink.h"

namespace torvane {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // The line that reports `count` lines held back.
  using HeldBackText = std::function<std::string(uint64_t count)>;
  explicit LogThrottle(LogSink log, std::chrono::milliseconds every = std::chrono::seconds(10),
                       std::function<Clock::time_point()> now = Clock::now)
      : log_(std::move(log)), every_(every), now_(std::move(now)) {}

  // Writes `line` unless a line of `key` went out less than an interval ago (then counts it).
  void log(const std::string& key, std::string_view line, const HeldBackText& held_back_text);

 private:
  struct Seen {
    Clock::time_point last;
    uint64_t held_back;
  };
  LogSink log_;
  const std::chrono::milliseconds every_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

}  // namespace torvane
