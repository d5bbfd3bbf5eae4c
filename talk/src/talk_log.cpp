/*
 * Stamps each text with the UTC time and passes the line to a replaceable sink, or to standard
 * error when there is none or it throws. One mutex-guarded slot holds the sink and a flag that
 * stays set after the first throw. Delivery runs under that mutex, so a sink cannot be replaced in
 * the middle of a call.
 */
#include "talk/src/talk_log.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

struct SinkSlot {
  std::mutex mu;
  std::optional<TalkLogSink> sink;
  bool broken = false;
};

SinkSlot& slot() {
  // Never deleted, so code that logs during static destruction still finds a valid mutex.
  static SinkSlot* s = new SinkSlot;  // lives to the very end of the process
  return *s;
}

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void write_stderr(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string format_talk_log_line(uint64_t secs, std::string_view text) {
  CivilTime t = civil_from_unix(secs);
  std::string line = "[";
  std::string year = std::to_string(t.year);
  if (year.size() < 4) line.append(4 - year.size(), '0');
  line += year;
  line += '-';
  append2(line, t.month);
  line += '-';
  append2(line, t.day);
  line += ' ';
  append2(line, t.hour);
  line += ':';
  append2(line, t.minute);
  line += ':';
  append2(line, t.second);
  line += "Z] ";
  line += text;
  return line;
}

void talk_log_set_sink(TalkLogSink sink) {
  // Declared before the lock's scope so that a sink whose destructor logs cannot deadlock on the
  // slot's mutex.
  std::optional<TalkLogSink> old;
  {
    SinkSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.broken) {
      old.emplace(std::move(sink));
    } else {
      old = std::move(s.sink);
      s.sink.emplace(std::move(sink));
    }
  }
  // `old` (the replaced sink, or the refused one) is destroyed here, outside the lock.
}

void talk_log(std::string_view text) {
  std::string line = format_talk_log_line(now_unix_secs(), text);
  SinkSlot& s = slot();
  std::lock_guard<std::mutex> lk(s.mu);
  // The last test catches an installed but empty std::function, whose call would throw and break
  // the slot for good.
  if (!s.broken && s.sink && *s.sink) {
    try {
      (*s.sink)(line);
      return;
    } catch (...) {
      s.broken = true;
    }
  }
  write_stderr(line);
}

}  // namespace torvane::talk
