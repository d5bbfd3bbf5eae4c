/*
 * Supplies the real clocks, steady time for intervals and system time for dates, through one
 * stateless object built on first use.
 */
#include "quenlet/src/wireguard/clock.h"

namespace torvane::quenlet::wg {

namespace {
class SystemClockSource : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock_source() {
  static const SystemClockSource c;
  return c;
}

}  // namespace torvane::quenlet::wg
