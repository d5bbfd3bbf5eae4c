// Short runs of the engine's fuzz targets: valid messages of every kind, mutated at random
// (fixed seed), for about two seconds per target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "quenlet/fuzz/wg_fuzz_targets.h"

namespace torvane::quenlet::wg::fuzz {
namespace {

Bytes wg_mutate(Bytes d, std::mt19937& rng) {
  int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!d.empty()) d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!d.empty()) d[rng() % d.size()] = uint8_t(rng());
        break;
      case 2:  // cut
        if (!d.empty()) d.resize(rng() % d.size());
        break;
      case 3:  // grow
        d.resize(d.size() + 1 + rng() % 40, uint8_t(rng()));
        break;
      case 4:  // message type
        if (!d.empty()) d[0] = uint8_t(rng() % 6);
        break;
      default:  // leave it
        break;
    }
  }
  return d;
}

// Keeps the session layer's error lines (one per refused datagram) out of the test output.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

template <class Target>
void wg_short_run(Target target, const std::vector<Bytes>& seeds, uint8_t prefix_mask) {
  QuietStderr quiet;
  std::mt19937 rng(20240917);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    Bytes d = runs < seeds.size() ? seeds[runs] : wg_mutate(seeds[rng() % seeds.size()], rng);
    if (prefix_mask) d.insert(d.begin(), uint8_t(rng() & prefix_mask));
    ASSERT_TRUE(target(d.data(), d.size())) << "input of " << d.size() << " bytes after " << runs << " runs";
    ++runs;
  }
  EXPECT_GT(runs, 1000u);
}

TEST(WgFuzz, MessageParserShortRun) {
  Fixture& f = Fixture::get();
  wg_short_run(fuzz_message_parser, {f.initiation, f.response, f.cookie_reply, f.transport, Bytes{}, Bytes{4}}, 0);
}

TEST(WgFuzz, CookiePathShortRun) {
  Fixture& f = Fixture::get();
  wg_short_run(fuzz_cookie_path, {f.initiation, f.response, f.cookie_reply}, 1);
}

}  // namespace
}  // namespace torvane::quenlet::wg::fuzz
