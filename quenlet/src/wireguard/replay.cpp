/*
 * Marks each accepted counter as one bit in a ring of 64-bit words, which is cleared ahead as the
 * greatest counter moves up.
 */
#include "quenlet/src/wireguard/replay.h"

#include <algorithm>

namespace torvane::quenlet::wg {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  uint64_t c = counter + 1;  // shifted so that 0 means "nothing seen yet"
  if (c > greatest_) return true;
  if (greatest_ - c >= kWindow) return false;
  uint64_t block = (c / kBlockBits) % kBlocks;
  return (blocks_[block] & (uint64_t(1) << (c % kBlockBits))) == 0;
}

bool ReplayWindow::update(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  uint64_t c = counter + 1;
  uint64_t index = c / kBlockBits;
  if (c > greatest_) {
    uint64_t current = greatest_ / kBlockBits;
    uint64_t diff = std::min<uint64_t>(index - current, kBlocks);
    // Words the window newly enters still hold bits from a lap ago. Going from 60 to 130 clears
    // words 1 and 2; a far jump clears each word once.
    for (uint64_t i = 1; i <= diff; ++i) blocks_[(current + i) % kBlocks] = 0;
    greatest_ = c;
  } else if (greatest_ - c >= kWindow) {
    return false;
  }
  uint64_t& b = blocks_[index % kBlocks];
  uint64_t bit = uint64_t(1) << (c % kBlockBits);
  if (b & bit) return false;
  b |= bit;
  return true;
}

}  // namespace torvane::quenlet::wg
