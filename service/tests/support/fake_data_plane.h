#pragma once
// A data plane stand-in for the tunnel slot: records what it is asked and answers as set.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/src/tunnel_state.h"

namespace torvane::testing {

struct FakeDataPlaneLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> released{false};
  void add(std::string c) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
  }
  // The calls so far, read under the lock (the data plane may be called from other threads).
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

class FakeDataPlane : public service::TunnelDataPlane {
 public:
  explicit FakeDataPlane(std::shared_ptr<FakeDataPlaneLog> log) : log_(std::move(log)) {}
  ~FakeDataPlane() override { log_->released = true; }

  std::vector<quenlet::PeerStatus> rows;
  service::ExitStateSnapshot exit;
  std::optional<service::RelayServingSnapshot> relay;
  std::optional<std::string> vpn_error;
  service::RelayAllowlist allowlist;

  void peer_status_rows(std::vector<quenlet::PeerStatus>& out) override { out = rows; }
  service::ExitStateSnapshot exit_state() override { return exit; }
  std::optional<service::RelayServingSnapshot> relay_serving_snapshot() override { return relay; }
  void network_changed() override { log_->add("network_changed"); }
  Status set_vpn_consume(std::optional<uint32_t> v) override {
    log_->add("set_vpn_consume " + (v ? std::to_string(*v) : std::string("none")));
    if (vpn_error) return fail(*vpn_error);
    return {};
  }
  Status set_exit_gateway(bool on) override {
    log_->add(std::string("set_exit_gateway ") + (on ? "on" : "off"));
    return {};
  }
  bool set_relay_allowlist(service::RelayAllowlist a) override {
    bool changed = !(a == allowlist);
    allowlist = std::move(a);
    log_->add("set_relay_allowlist");
    return changed;
  }
  void set_relay_candidates(std::vector<service::RelayCandidate> c) override {
    log_->add("set_relay_candidates " + std::to_string(c.size()));
  }

 private:
  std::shared_ptr<FakeDataPlaneLog> log_;
};

// A ServiceShared whose log lines are kept in memory and whose clock is set by the test.
struct TestShared {
  std::shared_ptr<service::ServiceShared> shared = std::make_shared<service::ServiceShared>();
  std::mutex mu;
  std::vector<std::string> lines;
  service::TunnelClock::time_point now{};
  std::vector<service::TunnelClock::time_point> script;  // readings handed out first, in order

  TestShared() {
    shared->log = [this](std::string_view t) {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(t);
    };
    shared->clock = [this] {
      std::lock_guard<std::mutex> lk(mu);
      if (!script.empty()) {
        now = script.front();
        script.erase(script.begin());
      }
      return now;
    };
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu);
    now += d;
  }
  std::vector<std::string> lines_so_far() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(lines, {});
  }
};

}  // namespace torvane::testing
