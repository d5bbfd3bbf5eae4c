/*
 * Drives scheduled steps from one polling loop. run repeats tick, which sleeps, samples the clock
 * and the kick flag once, and hands that sample to each step that is due. The stop and kick flags
 * are shared atomics, so other threads can set them meanwhile.
 */
#include "quenlet/src/wireguard/maintenance.h"

#include <thread>

namespace torvane::quenlet {

MaintenanceTime MaintenanceTime::real() {
  return {[] { return MaintClock::now(); }, [](MaintClock::duration d) { std::this_thread::sleep_for(d); }};
}

MaintenanceLoop::MaintenanceLoop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> kick,
                                 MaintenanceTime time)
    : stop_(std::move(stop)), kick_(std::move(kick)), time_(std::move(time)), started_(time_.now()) {}

void MaintenanceLoop::add_step(MaintenanceStep step) { steps_.push_back({std::move(step), started_}); }

bool timer_due(MaintInstant since, MaintInstant now, std::chrono::seconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= period;
}

bool MaintenanceLoop::tick() {
  // Tested before the sleep only, so a stop set during the sleep still lets this tick's due steps
  // run.
  if (stop_->load()) return false;
  time_.sleep(kMaintenanceTick);
  // exchange reads and clears in one operation, so a kick set while the steps run is kept for the
  // next tick.
  MaintenanceTick t{time_.now(), kick_->exchange(false)};
  for (auto& slot : steps_) {
    const auto& s = slot.step;
    bool due = !s.period || (s.on_kick && t.kicked);
    if (!due && s.also_due) due = s.also_due();
    if (!due) due = timer_due(slot.last_run, t.now, *s.period);
    if (!due) continue;
    // The timer restarts when the step starts; steps read the time again when they need it.
    slot.last_run = t.now;
    s.run(t);
  }
  return true;
}

void MaintenanceLoop::run() {
  while (tick()) {
  }
}

bool take_countdown(std::atomic<uint32_t>& countdown) {
  uint32_t v = countdown.load();
  while (v > 0) {
    // A failed exchange reloads v, so the loop tests for zero again and the count can't wrap below
    // it.
    if (countdown.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

bool LogThrottle::allow(MaintInstant now) {
  if (last_ && now - *last_ < period_) return false;
  last_ = now;
  return true;
}

std::optional<std::string> refused_forward_line(uint64_t refused) {
  if (refused == 0) return std::nullopt;
  return "data_plane: relay dropped " + std::to_string(refused) + " SEND(s) for pairs outside the allowlist";
}

}  // namespace torvane::quenlet
