#pragma once
// The data plane's maintenance loop: every 250 ms one tick walks a fixed list of steps, each
// with its own timer, so a tick runs only the steps that are due. Steps are plugged in as
// functions (exit watchdog, STUN and port-mapping refresh, relay transport, relay hello, relay
// hub housekeeping, the peer pass); the loop knows only their schedules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/guarded.h"

namespace torvane::quenlet {

using MaintClock = std::chrono::steady_clock;
using MaintInstant = MaintClock::time_point;

inline constexpr auto kMaintenanceTick = std::chrono::milliseconds(250);

// The loop's time source and sleep; tests pass a manual clock whose sleep advances it.
struct MaintenanceTime {
  std::function<MaintInstant()> now;
  std::function<void(MaintClock::duration)> sleep;
  static MaintenanceTime real();
};

struct MaintenanceTick {
  MaintInstant now;
  bool kicked = false;  // `kick` was set since the previous tick
};

struct MaintenanceStep {
  std::string name;
  // Runs when its timer's whole elapsed seconds reach the period; none: every tick.
  std::optional<std::chrono::seconds> period;
  // A kicked tick runs it whatever its timer says.
  bool on_kick = false;
  // Asked before the timer (and only when not kicked into running): true runs the step now.
  // May consume what it looks at (the hello countdown).
  std::function<bool()> also_due;
  std::function<void(const MaintenanceTick&)> run;
};

class MaintenanceLoop {
 public:
  MaintenanceLoop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> kick,
                  MaintenanceTime time = MaintenanceTime::real());

  // Steps run in the order they were added. Every timer starts at the loop's creation.
  void add_step(MaintenanceStep step);

  // One tick: returns false (running nothing) when `stop` is set; else sleeps one tick, takes
  // the kick and runs the due steps.
  bool tick();
  // Ticks until `stop` is set.
  void run();

  MaintInstant started_at() const { return started_; }

 private:
  struct Slot {
    MaintenanceStep step;
    MaintInstant last_run;
  };
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> kick_;
  MaintenanceTime time_;
  MaintInstant started_;
  std::vector<Slot> steps_;
};

// True when the whole seconds since `since` reach `period`.
bool timer_due(MaintInstant since, MaintInstant now, std::chrono::seconds period);

// Takes one unit of the countdown when it is above zero (the relay hello's trigger).
bool take_countdown(std::atomic<uint32_t>& countdown);

// A log line allowed once per period; `last` unset logs at once.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::seconds period, std::optional<MaintInstant> last = std::nullopt)
      : period_(period), last_(last) {}
  bool allow(MaintInstant now);
  void reset() { last_.reset(); }

 private:
  std::chrono::seconds period_;
  std::optional<MaintInstant> last_;
};

// "data_plane: relay dropped {} SEND(s) for pairs outside the allowlist", or nullopt for 0.
std::optional<std::string> refused_forward_line(uint64_t refused);

// --- step A: the VPN-exit watchdog ----------------------------------------------------

inline constexpr const char* kWatchdogTeardownLine =
    "data_plane: vpn exit stopped relaying — tearing down routes (watchdog)";

// Checks every 8 s that the exit peer in use still relays traffic; one failed probe is
// tolerated, a second in a row takes the VPN-consume routes down. Works on any exit-state
// record with the fields `vpn_consume_vid`, `vpn_verified_at`, `vpn_routes_applied` and
// `vpn_exit_endpoint`.
template <class ExitStateT>
class ExitWatchdog {
 public:
  using Endpoint = std::remove_cvref_t<decltype(std::declval<ExitStateT&>().vpn_exit_endpoint)>;
  struct Ops {
    std::function<bool(uint32_t vid)> probe;  // one attempt; called with no lock held
    std::function<void(const Endpoint&)> disable_vpn_consume;
    std::function<void()> disable_vpn_consume_v6;
    std::function<void(std::string_view)> log;
  };

  ExitWatchdog(Guarded<ExitStateT>& state, Ops ops) : state_(state), ops_(std::move(ops)) {}

  void run(MaintInstant now) {
    std::optional<uint32_t> vid;
    {
      auto st = state_.lock();
      if (st->vpn_consume_vid) vid = static_cast<uint32_t>(*st->vpn_consume_vid);
    }
    if (!vid) {
      strikes_ = 0;
      return;
    }
    const bool relayed = ops_.probe(*vid);
    auto st = state_.lock();
    if (!st->vpn_consume_vid || static_cast<uint32_t>(*st->vpn_consume_vid) != *vid) return;
    if (relayed) {
      st->vpn_verified_at = now;
      strikes_ = 0;
    } else if (strikes_ == 0) {
      strikes_ = 1;
    } else {
      ops_.log(kWatchdogTeardownLine);
      if (st->vpn_routes_applied) {
        st->vpn_routes_applied = false;
        ops_.disable_vpn_consume(st->vpn_exit_endpoint);
        ops_.disable_vpn_consume_v6();
      }
      st->vpn_consume_vid.reset();
      st->vpn_verified_at.reset();
      strikes_ = 0;
    }
  }

  int strikes() const { return strikes_; }

 private:
  Guarded<ExitStateT>& state_;
  Ops ops_;
  int strikes_ = 0;
};

// --- step B, first part: the STUN refresh ---------------------------------------------

// Sends a binding request to every address of every configured STUN server and records the
// plain form of each address in `sent_to` (no duplicates). Only IPv4
// addresses are asked, unless NAT64 is active and the name has none.
template <class Addr>
struct StunRefreshOps {
  std::function<std::vector<Addr>(const std::string& host_port)> resolve;  // empty on failure
  std::function<bool(const Addr&)> is_ipv4;
  std::function<void(const Addr&)> send_request;  // builds, maps and sends; errors ignored
  std::function<Addr(const Addr&)> plain;         // an IPv4 inside IPv6 as plain IPv4
  bool nat64_active = false;
};

template <class Addr>
void stun_refresh(const std::vector<std::string>& servers, const StunRefreshOps<Addr>& ops,
                  Guarded<std::vector<Addr>>& sent_to) {
  for (const auto& server : servers) {
    std::vector<Addr> all = ops.resolve(server);
    std::vector<Addr> chosen;
    for (const auto& a : all)
      if (ops.is_ipv4(a)) chosen.push_back(a);
    if (chosen.empty() && ops.nat64_active) chosen = all;
    for (const auto& a : chosen) {
      // Remembered before the request leaves: an answer may arrive before send_request returns.
      Addr p = ops.plain(a);
      {
        auto held = sent_to.lock();
        bool known = false;
        for (const auto& s : *held) known = known || s == p;
        if (!known) held->push_back(p);
      }
      ops.send_request(a);
    }
  }
}

}  // namespace torvane::quenlet
