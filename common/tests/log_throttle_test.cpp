// Throttled refusal lines: one per key and interval, the ones held back counted and reported
// before the next line of that key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_throttle.h"

namespace torvane {
namespace {

TEST(LogThrottle, OneLinePerKeyAndIntervalWithTheCountHeldBack) {
  std::vector<std::string> lines;
  LogThrottle::Clock::time_point now{};
  LogThrottle t([&](std::string_view l) { lines.emplace_back(l); }, std::chrono::seconds(10), [&] { return now; });
  auto held = [](const std::string& who) {
    return [who](uint64_t n) { return std::to_string(n) + " more of " + who; };
  };
  for (int i = 0; i < 300; ++i) t.log("a", "refused a", held("a"));
  t.log("b", "refused b", held("b"));  // another key has its own interval
  now += std::chrono::seconds(9);
  t.log("a", "refused a", held("a"));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a", "refused b"}));
  now += std::chrono::seconds(1);
  t.log("a", "refused a again", held("a"));
  t.log("b", "refused b again", held("b"));  // nothing held back: no count line
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a", "refused b", "300 more of a", "refused a again",
                                             "refused b again"}));
}

}  // namespace
}  // namespace torvane
