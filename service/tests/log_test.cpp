/*
 * Checks the service's logging by its exact output. Text runs through `escape_log_text` and
 * `format_log_line`, which decide what one line looks like and where it is cut; `LogQueue` then
 * takes finished lines from any number of threads and its own writer puts them into a file
 * descriptor the test opened. The queue tests follow one order: start the writer, push, drain,
 * stop, and close the descriptor only after the queue is gone. The remaining tests cover file
 * rotation at start, the panic text and the `facade_log` prefix, the last two by capturing stderr.
 */
#include "service/src/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/text_util.h"
#include "support/proc_harness.h"

using namespace torvane::service;

TEST(LogLine, Format) {
  EXPECT_EQ(format_log_line(0, "x"), "[0] x\n");
  EXPECT_EQ(format_log_line(1797305120, "start_tunnel: ok"), "[1797305120] start_tunnel: ok\n");
}

TEST(LogQueue, BurstWhileHeldGivesOneDroppedLineWithTheCount) {
  torvane::testing::TempDir dir;
  std::string path = dir.path() + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  {
    LogQueue q(fd);
    q.start_writer();
    // With the writer held nothing leaves the queue, so exactly `kLogQueueCapacity` lines fit and
    // the rest are dropped, however the 16 threads interleave. Without the hold the dropped count
    // would depend on timing.
    q.hold_writer(true);
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([&q, t] {
        for (int i = 0; i < 10000; ++i) q.push(format_log_line(1, "t" + std::to_string(t)));
      });
    for (auto& t : ts) t.join();
    // 16 threads push 10000 lines each, 160000 in all; the capacity is 8192, so 151808 are
    // dropped, the number the report is checked for at the end.
    EXPECT_EQ(q.dropped(), 160000u - kLogQueueCapacity);
    q.hold_writer(false);
    ASSERT_TRUE(q.drain(std::chrono::seconds(5)));
    // The report comes after 500 ms without a line.
    ASSERT_TRUE(torvane::testing::wait_until(
        [&] { return torvane::testing::read_text(path).find("lines dropped") != std::string::npos; },
        std::chrono::seconds(3)));
    // Longer than the 500 ms quiet time, so a second report, if the count were not reset after the
    // first, would reach the file and be counted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    q.stop();
  }
  ::close(fd);
  std::string text = torvane::testing::read_text(path);
  size_t lines = 0, reports = 0;
  std::string report;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string l = text.substr(start, nl - start);
    ++lines;
    if (l.find("logger: ") != std::string::npos) {
      ++reports;
      report = l;
    }
    start = nl + 1;
  }
  // The lines that fitted, plus the single report.
  EXPECT_EQ(lines, kLogQueueCapacity + 1);
  EXPECT_EQ(reports, 1u);
  EXPECT_NE(report.find("] logger: 151808 lines dropped (queue full)"), std::string::npos) << report;
}

TEST(PanicHook, UnnamedThreadPanicTextAndPayload) {
  testing::internal::CaptureStderr();
  // A fresh thread that was given no name, hence `<unnamed>` in the expected text.
  std::thread([] {
    try {
      panic("boom");
    } catch (...) {
      service_panic_hook(std::current_exception());
    }
  }).join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panic in thread '<unnamed>': panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("log_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find(":\nboom"), std::string::npos) << err;
  // An int thrown as a payload carries no text, so a fixed phrase takes its place.
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
}

TEST(FacadeLog, LevelNamesAndTraceFiltered) {
  testing::internal::CaptureStderr();
  facade_log(LogLevel::Warn, "adapter gone");
  facade_log(LogLevel::Trace, "noise");
  std::string err = testing::internal::GetCapturedStderr();
  // The leading "] " is the end of the time stamp, so the prefix must follow it directly.
  EXPECT_NE(err.find("] wintun_dll[WARN]: adapter gone\n"), std::string::npos);
  EXPECT_EQ(err.find("noise"), std::string::npos);
}

// Client text to one log line: every control character escaped, non-UTF-8 bytes shown as
// bytes, an over-long text cut on a character boundary with its whole length.
TEST(LogText, EscapesControlCharactersAndCutsLongText) {
  struct Row {
    std::string in, out;
  };
  const std::string big(20000, 'a');
  const std::string big_marker = "... [cut, 20000 bytes]";
  const Row rows[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"esc \x1b[31mred\x1b[0m", R"(esc \x1b[31mred\x1b[0m)"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
      {"del\x7f bell\a", R"(del\x7f bell\x07)"},
      {"C1 \xc2\x85 \xc2\x9b end", R"(C1 \u0085 \u009b end)"},
      {"\xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"bad \xff \xc3 \xed\xa0\x80", R"(bad \xff \xc3 \xed\xa0\x80)"},
      {R"(back\slash \n)", R"(back\slash \n)"},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_log_text(r.in), r.out) << r.in;
  // The limit holds for the escaped text, cut between escapes and characters.
  std::string out = escape_log_text(big, 8189);
  // The marker counts towards the limit: it is 22 bytes long, so 8189 - 22 = 8167 letters are
  // kept. A failure prints the last 40 bytes only.
  EXPECT_TRUE(out == std::string(8189 - big_marker.size(), 'a') + big_marker) << out.substr(out.size() - 40);
  std::string nuls(5000, '\0');
  out = escape_log_text(nuls, 100);
  // The marker takes 21 of the 100 bytes and leaves 79. That holds 19 escapes of 4 bytes (76), so
  // the result is 97 bytes long and never ends in half an escape.
  EXPECT_EQ(out.size(), 100u - (100 - 21) % 4);  // whole "\x00" escapes only
  EXPECT_EQ(out.substr(out.size() - 21), "... [cut, 5000 bytes]");
  EXPECT_EQ(out.substr(0, 8), R"(\x00\x00)");
  std::string euro;
  for (int i = 0; i < 5000; ++i) euro += "\xe2\x82\xac";
  out = escape_log_text(euro, 100);
  EXPECT_TRUE(torvane::utf8_valid(out)) << out;
  // The marker gives the length of the input, 5000 characters of 3 bytes, not that of the escaped
  // or cut text.
  EXPECT_EQ(out.substr(out.size() - 22), "... [cut, 15000 bytes]");
  // Exactly at the limit nothing is cut.
  EXPECT_TRUE(escape_log_text(std::string(8192, 'b')) == std::string(8192, 'b'));
}

TEST(LogLine, LongTextIsCutToTheLimit) {
  const std::string marker = "... [cut, 8193 bytes]";
  std::string line = format_log_line(7, std::string(kLogLineMaxBytes + 1, 'x'));
  // The limit covers the text with its marker, but not the "[7] " stamp or the newline.
  EXPECT_TRUE(line == "[7] " + std::string(kLogLineMaxBytes - marker.size(), 'x') + marker + "\n")
      << line.substr(line.size() - 40);
  // A cut that falls inside a character keeps the character out whole.
  std::string text = std::string(kLogLineMaxBytes - marker.size() - 1, 'x') + "\xc3\xa9" + std::string(100, 'x');
  // The room before the marker ends between the two bytes of the é, so the cut moves back one byte
  // and the text ends up one byte under the limit. The whole input is 8170 + 2 + 100 = 8272 bytes.
  line = format_log_line(7, text);
  EXPECT_TRUE(line == "[7] " + std::string(kLogLineMaxBytes - marker.size() - 1, 'x') + "... [cut, 8272 bytes]\n")
      << line.substr(line.size() - 40);
  EXPECT_TRUE(format_log_line(7, std::string(kLogLineMaxBytes, 'y')) ==
              "[7] " + std::string(kLogLineMaxBytes, 'y') + "\n");
}

// Size rotation: the writer moves the file up before a line would take it past the limit,
// keeping `keep` old files, newest in .1; nothing is lost from the newest files.
TEST(LogQueue, RotatesBySizeAndKeepsAFewOldFiles) {
  torvane::testing::TempDir dir;
  const std::string path = dir.path() + "/vesk_service.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  {
    // At most 100 bytes a file and three old files. Seven lines make 91 bytes; an eighth would
    // make 104, so the file is moved up first.
    LogQueue q(fd, kLogQueueCapacity, LogRotation{path, 100, 3});
    q.start_writer();
    for (int i = 0; i < 30; ++i) q.push(format_log_line(1, "line " + std::to_string(100 + i)));  // 13 bytes each
    ASSERT_TRUE(q.drain(std::chrono::seconds(5)));
    q.stop();
  }
  ::close(fd);
  // 7 lines (91 bytes) per file: 28 lines fill four files, the last 2 are in the current one.
  auto text = [&](const std::string& p) { return torvane::testing::read_text(p); };
  std::string want;
  for (int i = 128; i < 130; ++i) want += "[1] line " + std::to_string(i) + "\n";
  EXPECT_EQ(text(path), want);
  for (int f = 1; f <= 3; ++f) {
    want.clear();
    for (int i = 0; i < 7; ++i) want += "[1] line " + std::to_string(128 - 7 * f + i) + "\n";
    EXPECT_EQ(text(path + "." + std::to_string(f)), want) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
}

TEST(LogFiles, StartRotationMovesEveryFileUpAndDropsTheOldest) {
  torvane::testing::TempDir dir;
  const std::string path = dir.path() + "/vesk_service.log";
  rotate_log_files(path, 2);  // nothing there: nothing made
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  for (int run = 0; run < 4; ++run) {
    rotate_log_files(path, 2);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next rotation moves the file.
    std::ofstream(path) << "run " << run;
  }
  EXPECT_EQ(torvane::testing::read_text(path), "run 3");
  EXPECT_EQ(torvane::testing::read_text(path + ".1"), "run 2");
  // The fourth rotation pushes "run 0" out of .2, as only two old files are kept.
  EXPECT_EQ(torvane::testing::read_text(path + ".2"), "run 1");
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
}
