#pragma once
// Sliding window over received transport counters (bitmap of RFC 6479 style): a counter is
// accepted once, and only while it is within the window behind the greatest one seen.
#include <array>
#include <cstdint>

namespace torvane::quenlet::wg {

constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1

class ReplayWindow {
 public:
  static constexpr unsigned kBlockBits = 64;
  static constexpr unsigned kBlocks = 128;
  static constexpr uint64_t kWindow = uint64_t(kBlocks - 1) * kBlockBits;  // 8128 counters

  // True when `counter` would be accepted now (no change).
  bool check(uint64_t counter) const;
  // Accepts and records `counter`; false for a repeat, one too old, or one past the limit.
  bool update(uint64_t counter);

 private:
  std::array<uint64_t, kBlocks> blocks_{};
  uint64_t greatest_ = 0;  // greatest accepted counter + 1; 0 before the first
};

}  // namespace torvane::quenlet::wg
