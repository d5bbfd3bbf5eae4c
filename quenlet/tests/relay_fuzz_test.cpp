// Short runs of the relay fuzz targets: valid frame streams and request heads, mutated at
// random (fixed seed), for about two seconds each.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "quenlet/fuzz/relay_fuzz_targets.h"

namespace torvane::quenlet::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// Stacks one to six random edits on its own copy of the seed, so a later edit can hit bytes an
// earlier one added or cut. Edits that index into the data skip an empty input, which a cut to
// length zero can leave.
Bytes mutate(Bytes d, std::mt19937& rng) {
  int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 5) {
      case 0:
        if (!d.empty()) d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!d.empty()) d[rng() % d.size()] = uint8_t(rng());
        break;
      case 2:
        if (!d.empty()) d.resize(rng() % d.size());
        break;
      case 3: d.resize(d.size() + 1 + rng() % 40, uint8_t(rng())); break;
      default: {  // a length field somewhere
        // With 6 bytes, `at` is 0 or 1, so the last byte written is at most index 5. The value is
        // big-endian, as in a frame header; a third of them are 65536 to 65538, straddling the
        // largest accepted payload.
        if (d.size() > 5) {
          size_t at = rng() % (d.size() - 4);
          uint32_t v = rng() % 3 == 0 ? 65536 + rng() % 3 : rng() % 200;
          d[at + 1] = uint8_t(v >> 24), d[at + 2] = uint8_t(v >> 16), d[at + 3] = uint8_t(v >> 8),
                 d[at + 4] = uint8_t(v);
        }
      }
    }
  }
  return d;
}

// Needs at least one seed, as the pick is modulo their count. Every seed runs unchanged first;
// each later input starts from a seed again, so edits don't pile up across runs.
template <class Target>
void short_run(Target target, const std::vector<Bytes>& seeds) {
  std::mt19937 rng(20261215);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    Bytes d = runs < seeds.size() ? seeds[runs] : mutate(seeds[rng() % seeds.size()], rng);
    ASSERT_TRUE(target(d.data(), d.size())) << "input of " << d.size() << " bytes after " << runs << " runs";
    ++runs;
  }
  EXPECT_GT(runs, 1000u);
}

TEST(RelayFuzz, FrameStreamShortRun) {
  RelayKey k{};
  Bytes stream = {7};
  for (const Bytes& f : {build_hello_frame(k), build_send_frame(k, Bytes(100, 1)), build_deliver_frame(k, Bytes(3, 2)),
                         Bytes{kFrameTouch, 0, 0, 0, 0}}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The last seed's length bytes 0, 1, 0, 1 make 65537, one over the largest payload.
  short_run(fuzz_relay_stream, {stream, Bytes{}, Bytes{1, kFrameSend, 0, 1, 0, 1}});
}

TEST(RelayFuzz, RequestHeadShortRun) {
  std::string h = "GET /qo-relay HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: qo-relay\r\n";
  // The head lacks its closing blank line, and the second seed is a UTF-8 sequence cut before its
  // third byte.
  short_run(fuzz_request_head,
            {Bytes(h.begin(), h.end()), Bytes{0xe2, 0x82}, Bytes{'U', 'p', 'g', 'r', 'a', 'd', 'e', ':'}});
}

}  // namespace
}  // namespace torvane::quenlet::fuzz
