// Time helpers and the talk log sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "talk/src/talk_log.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {
namespace {

using namespace std::chrono;

// The fake reading is a global because fake_clock takes no arguments and FakeClock can only hand
// over its address.
std::atomic<int64_t> g_fake_ns{0};
system_clock::time_point fake_clock() {
  // The cast cuts to the clock's own tick. With microsecond ticks, 203307 ns would become 203000
  // ns and the suffix expected in JobIds would no longer be 1a2b.
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(g_fake_ns.load())));
}

struct FakeClock {
  explicit FakeClock(int64_t ns) {
    // The value is stored before the clock is installed, so no reader sees a stale instant.
    g_fake_ns = ns;
    set_wall_clock(&fake_clock);
  }
  // Passes null, not the previous clock, so these guards must not be nested: the inner one would
  // also remove the outer one's clock.
  ~FakeClock() { set_wall_clock(nullptr); }
};

TEST(TalkTime, LogStampAndCivilFields) {
  EXPECT_EQ(format_talk_log_line(0, "x"), "[1970-01-01 00:00:00Z] x");
  EXPECT_EQ(format_talk_log_line(4102444800, ""), "[2100-01-01 00:00:00Z] ");
  EXPECT_EQ(format_talk_log_line(1797215235, "abc"), "[2026-12-14 02:27:15Z] abc");
  EXPECT_EQ(format_talk_log_line(951782400, "leap"), "[2000-02-29 00:00:00Z] leap");
  // Round trip over a spread of instants, leap days and century years included.
  for (uint64_t secs : {0ull, 68169599ull, 951868799ull, 4107542399ull, 253402300799ull}) {
    // The middle values are the last seconds of 1972-02-28, 2000-02-29 and 2100-02-28; the final
    // one ends year 9999.
    CivilTime t = civil_from_unix(secs);
    EXPECT_EQ(unix_from_civil(t.year, t.month, t.day, t.hour, t.minute, t.second), secs);
  }
  // A day past the month's end carries over: February 2026 has 28 days, so day 31 lands on March
  // 3. A month of 13 does not carry but gives 0, as do instants before 1970, so 0 alone does not
  // prove the input was the epoch.
  EXPECT_EQ(unix_from_civil(2026, 2, 31, 0, 0, 0), unix_from_civil(2026, 3, 3, 0, 0, 0));
  EXPECT_EQ(unix_from_civil(1969, 12, 31, 23, 59, 59), 0u);
  EXPECT_EQ(unix_from_civil(2026, 13, 1, 0, 0, 0), 0u);
}

TEST(TalkTime, JobIds) {
  EXPECT_EQ(format_job_id(1797215235, 0x1a2b), "20261214-0227_1a2b");
  EXPECT_EQ(format_job_id(1797215235, 0), "20261214-0227_0000");
  {
    // Sub-second 0x1a2b + 3 * 65536 ns: only the low 16 bits count.
    FakeClock c(1797215235LL * 1000000000 + 0x1a2b + 3 * 65536);
    EXPECT_EQ(make_job_id(1797215235), "20261214-0227_1a2b");
  }
  {
    FakeClock c(-5);  // before 1970: suffix 0, no error
    EXPECT_EQ(make_job_id(1797215235), "20261214-0227_0000");
  }
  // This is 1797215235 less its 15 seconds, since a job id only keeps minutes.
  const uint64_t stamp = 1797215220;
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // Only the first 13 bytes count, so a missing or malformed suffix is accepted. Day 31 passes in
  // any month and carries over, while month 13, day 0, hour 24 and minute 60 are refused. In the
  // last row a two-byte character straddles the end of the date field.
  const Case cases[] = {
      {"20261214-0227_1a2b", stamp},
      {"20261214-0227", stamp},
      {"20261214-0227xyz", stamp},
      {"+0261214-0227", unix_from_civil(26, 12, 14, 2, 27, 0)},
      {"20260231-0000", unix_from_civil(2026, 3, 3, 0, 0, 0)},
      {"20261314-0227", std::nullopt},
      {"20261214_0227", std::nullopt},
      {"2026121-0227", std::nullopt},
      {"20261200-0227", std::nullopt},
      {"20261214-2400", std::nullopt},
      {"20261214-0260", std::nullopt},
      {"2026-214-0227", std::nullopt},
      {"2026121\xC3\xA9-0227", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_job_stamp(c.text), c.want) << c.text;
}

TEST(TalkTime, Durations) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // Units may repeat and come in any order, and their values add up: 30s1h is 30 + 3600. The blank
  // row's literal is split because a hex escape would otherwise swallow the digit 5. The last rows
  // overflow at different steps: reading the number, multiplying by 3600, and adding the parts.
  const Case cases[] = {
      {"90s", 90},
      {"1h30m", 5400},
      {" 2h ", 7200},
      {"1m1m", 120},
      {"30s1h", 3630},
      {"\xE3\x80\x80"
       "5m\xC2\xA0",
       300},  // Unicode blanks at the ends
      {"0s", 0},
      {"30", std::nullopt},
      {"1h 30m", std::nullopt},
      {"1H", std::nullopt},
      {"h", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1h30", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1hh", std::nullopt},
      {"18446744073709551615s", UINT64_MAX},
      {"18446744073709551616s", std::nullopt},
      {"5124095576030432h", std::nullopt},
      {"18446744073709551615s1s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  // Hours are the largest unit, so 90061 gives 25h1m1s, and zero parts are left out except for a
  // duration of 0.
  const std::pair<uint64_t, const char*> formats[] = {{0, "0s"},      {59, "59s"},       {60, "1m"},
                                                      {3600, "1h"},   {86400, "24h"},    {3661, "1h1m1s"},
                                                      {3605, "1h5s"}, {90061, "25h1m1s"}};
  for (auto [secs, text] : formats) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_duration(secs), text);
    EXPECT_EQ(parse_duration(text), secs);
  }
}

// Restores TZ after a test changes it.
struct TzGuard {
  // Empty optional means TZ was unset, which differs from set but blank. The text is copied
  // because a later setenv may invalidate the pointer from getenv.
  std::optional<std::string> old;
  TzGuard() {
    if (const char* v = getenv("TZ")) old = v;
  }
  ~TzGuard() {
    if (old)
      setenv("TZ", old->c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the C library reread TZ; otherwise its cached zone could outlive the test.
    tzset();
  }
};

TEST(TalkTime, LocalOffsetFromTzdata) {
  TzGuard g;
  const uint64_t jan = 1767225600;  // 2026-01-01 UTC
  const uint64_t jul = 1782864000;  // 2026-07-01 UTC
  struct Case {
    const char* tz;
    int64_t jan, jul;
  };
  // Offsets are seconds east of UTC, so New York moves from -5 h (-18000) to -4 h (-14400) in
  // summer. The named zones need the system's time zone database.
  const Case cases[] = {{"Asia/Tokyo", 32400, 32400},
                        {"America/New_York", -18000, -14400},
                        {"Europe/Berlin", 3600, 7200},
                        {"UTC", 0, 0}};
  for (const auto& c : cases) {
    // No tzset follows, so local_utc_offset itself has to notice the changed variable.
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_utc_offset(jan), c.jan) << c.tz;
    EXPECT_EQ(local_utc_offset(jul), c.jul) << c.tz;
  }
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(local_utc_offset(UINT64_MAX), 0);  // conversion impossible
  setenv("TZ", "America/New_York", 1);
  // In New York the epoch is 19:00 on 1969-12-31, so the result is 0 and not -18000.
  EXPECT_EQ(local_utc_offset(0), 0);  // local time before 1970 counts as 0
}

TEST(TalkTime, ClockBefore1970) {
  FakeClock c(-1000000000);
  try {
    now_unix_secs();
    FAIL() << "no error";
  } catch (const ClockError& e) {
    EXPECT_STREQ(e.what(), "system clock before 1970");
  }
  std::vector<std::string> got;
  talk_log_set_sink([&](std::string_view l) { got.emplace_back(l); });
  // The time stamp is needed before a line can be delivered, so the clock error reaches the caller
  // and the sink receives nothing.
  EXPECT_THROW(talk_log("never"), ClockError);
  EXPECT_TRUE(got.empty());
  // The sink holds a reference to got, so it must be removed before got goes out of scope.
  talk_log_set_sink(nullptr);
}

// The sink slot is process-wide and breaks for good, so the whole life cycle is one test.
TEST(TalkLog, SinkReplaceStderrAndBrokenSlot) {
  FakeClock c(1797215235LL * 1000000000);
  talk_log_set_sink(nullptr);  // an empty sink: lines go to standard error
  testing::internal::CaptureStderr();
  talk_log("abc");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[2026-12-14 02:27:15Z] abc\n");

  struct Tracked {
    std::shared_ptr<int> alive = std::make_shared<int>(0);
  };
  std::vector<std::string> first, second;
  Tracked t1;
  std::weak_ptr<int> w1 = t1.alive;
  talk_log_set_sink([&first, t1](std::string_view l) { first.emplace_back(l); });
  // Drops the test's own reference, leaving the sink's copy as the sole owner. From here w1
  // expires exactly when the sink is destroyed.
  t1.alive.reset();
  talk_log("one");
  EXPECT_FALSE(w1.expired());
  talk_log_set_sink([&second](std::string_view l) { second.emplace_back(l); });
  EXPECT_TRUE(w1.expired()) << "replaced sink not destroyed";
  talk_log("two");
  EXPECT_EQ(first, std::vector<std::string>{"[2026-12-14 02:27:15Z] one"});
  EXPECT_EQ(second, std::vector<std::string>{"[2026-12-14 02:27:15Z] two"});

  // A throwing sink breaks the slot: that line and every later one go to stderr, and a
  // later sink is destroyed without being installed.
  talk_log_set_sink([](std::string_view) { throw std::runtime_error("sink down"); });
  testing::internal::CaptureStderr();
  // The sink's exception must not reach the caller of talk_log; the line is written to stderr
  // instead.
  EXPECT_NO_THROW(talk_log("three"));
  Tracked t3;
  std::weak_ptr<int> w3 = t3.alive;
  bool called = false;
  talk_log_set_sink([&called, t3](std::string_view) { called = true; });
  t3.alive.reset();
  // Expiry right after the call shows that the refused sink is destroyed at once, not held until a
  // later log line.
  EXPECT_TRUE(w3.expired()) << "sink given to a broken slot was kept";
  talk_log("four");
  EXPECT_FALSE(called);
  // One capture spans both calls, so this also checks that each line appears once and in order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[2026-12-14 02:27:15Z] three\n[2026-12-14 02:27:15Z] four\n");
}

}  // namespace
}  // namespace torvane::talk
