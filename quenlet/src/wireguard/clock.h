#pragma once
// Time source of the WireGuard engine, so tests can move time by hand.
#include <atomic>
#include <chrono>

namespace torvane::quenlet::wg {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall() const = 0;
};

// The real clocks.
const Clock& system_clock_source();

// A clock that moves only when told (tests, benchmarks).
class ManualClock : public Clock {
 public:
  ManualClock() : ns_(1'000'000'000'000) {}  // far from zero, so "long ago" is representable
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  WallTime wall() const override {
    return WallTime(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<long long> ns_;
};

}  // namespace torvane::quenlet::wg
