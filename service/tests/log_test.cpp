#include "service/src/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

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
    q.hold_writer(true);
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([&q, t] {
        for (int i = 0; i < 10000; ++i) q.push(format_log_line(1, "t" + std::to_string(t)));
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(q.dropped(), 160000u - kLogQueueCapacity);
    q.hold_writer(false);
    ASSERT_TRUE(q.drain(std::chrono::seconds(5)));
    // The report comes after 500 ms without a line.
    ASSERT_TRUE(torvane::testing::wait_until(
        [&] { return torvane::testing::read_text(path).find("lines dropped") != std::string::npos; },
        std::chrono::seconds(3)));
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
  EXPECT_EQ(lines, kLogQueueCapacity + 1);
  EXPECT_EQ(reports, 1u);
  EXPECT_NE(report.find("] logger: 151808 lines dropped (queue full)"), std::string::npos) << report;
}

TEST(PanicHook, UnnamedThreadPanicTextAndPayload) {
  testing::internal::CaptureStderr();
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
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
}

TEST(FacadeLog, LevelNamesAndTraceFiltered) {
  testing::internal::CaptureStderr();
  facade_log(LogLevel::Warn, "adapter gone");
  facade_log(LogLevel::Trace, "noise");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] wintun_dll[WARN]: adapter gone\n"), std::string::npos);
  EXPECT_EQ(err.find("noise"), std::string::npos);
}
