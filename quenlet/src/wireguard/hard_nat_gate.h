#pragma once
// The hard-NAT gate, run after each probe of a pathless peer (peer table locked): this device's
// NAT verdict from its recent STUN answers, the peer's from its candidates, and — when exactly
// one side is hard — the start of a burst (peer hard) or a punch (this side hard), with the
// attempts spaced 15 s, then 60 s from the fourth on, up to nine. A peer's "no punch" line comes
// at most every 30 s, and at most 20 of them over all peers in 30 s.
//
// Works on any peer record with `virtual_id`, `endpoints` (socket addresses), `burst_attempts`,
// `last_burst_at` and `last_gate_log_at`. Ops:
//   bool claim(HardNatKind)                      false while one of that kind runs
//   void unclaim(HardNatKind)
//   Status spawn(HardNatKind, const HardNatStart&)   fails when the thread cannot start
//   void log(std::string)
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlet/src/ice/hard_nat_probe.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/data_plane_utils.h"

namespace torvane::quenlet {

inline constexpr auto kSelfVerdictWindow = std::chrono::seconds(95);
inline constexpr auto kGateLogEvery = std::chrono::seconds(30);
// "no punch" lines written per 30 s over all peers; the rest are counted and told in one line.
inline constexpr size_t kGateLinesPerWindow = 20;

// "unknown", "easy", "hard".
std::string verdict_text(NatVerdict v);

enum class HardNatKind { Burst, Punch };

struct HardNatStart {
  uint32_t virtual_id = 0;
  SocketAddr target;
  uint32_t attempt = 0;
  std::chrono::seconds hold{};  // punch only
  std::vector<uint8_t> datagram;
};

// Hold time of a punch that follows `attempts_before` attempts.
inline std::chrono::seconds punch_hold(uint32_t attempts_before) {
  return std::chrono::seconds(attempts_before < 3 ? 15 : 60);
}

class HardNatGate {
 public:
  template <class Peer, class Ops>
  void run(Peer& p, const std::vector<StunObservation>& observations, const std::vector<uint8_t>& initiation,
           DpInstant now, Ops& ops) {
    const NatVerdict self = self_nat_verdict(observations, now, kSelfVerdictWindow);
    if (!logged_ || *logged_ != self) {
      std::string stun;
      for (const auto& o : observations) {
        if (!stun.empty()) stun += ", ";
        stun += o.server.to_string() + "=>" + o.mapped.to_string();
      }
      ops.log("data_plane: hard-nat self verdict " + verdict_text(self) + " (stun " + stun + ")");
      logged_ = self;
    }
    const NatVerdict peer = peer_nat_verdict(p.endpoints);
    const bool burst = burst_gate(self, peer, p.burst_attempts, p.last_burst_at, now);
    const bool punch = punch_gate(self, peer, p.burst_attempts, p.last_burst_at, now);
    if (!burst && !punch) {
      if (!p.last_gate_log_at || now - *p.last_gate_log_at >= kGateLogEvery) {
        p.last_gate_log_at = now;
        if (!line_budget(now, ops)) return;
        std::string cands;
        for (const auto& e : p.endpoints) {
          if (!cands.empty()) cands += ", ";
          cands += e.to_string();
        }
        ops.log("data_plane: hard-nat gate vid " + std::to_string(p.virtual_id) + " no punch (self=" +
                verdict_text(self) + ", peer=" + verdict_text(peer) + ", attempts=" + std::to_string(p.burst_attempts) +
                "/" + std::to_string(kHardNatMaxAttempts) + ", cands=[" + cands + "])");
      }
      return;
    }
    const SocketAddr* target = nullptr;
    for (const auto& e : p.endpoints)
      if (!is_private_ip(e.ip)) {
        target = &e;
        break;
      }
    if (!target) return;
    const HardNatKind kind = burst ? HardNatKind::Burst : HardNatKind::Punch;
    if (!ops.claim(kind)) return;
    const uint32_t before = p.burst_attempts;
    const auto last_before = p.last_burst_at;
    HardNatStart start{p.virtual_id, *target, before + 1, punch_hold(before), initiation};
    p.burst_attempts = before + 1;
    p.last_burst_at = now;
    if (auto st = ops.spawn(kind, start); !st) {
      // Not counted: the next probe tries again.
      p.burst_attempts = before;
      p.last_burst_at = last_before;
      ops.unclaim(kind);
      ops.log(std::string("data_plane: hard-nat ") + (burst ? "burst" : "punch") + " vid " +
              std::to_string(p.virtual_id) + ": could not start its thread: " + st.error() +
              " (retried at the next probe)");
    }
  }

 private:
  // Whether one more "no punch" line fits the current 30 s window; a new window first tells
  // how many the last one held back.
  template <class Ops>
  bool line_budget(DpInstant now, Ops& ops) {
    if (!window_start_ || now - *window_start_ >= kGateLogEvery) {
      if (held_back_)
        ops.log("data_plane: hard-nat gate: " + std::to_string(held_back_) +
                " more no-punch line(s) held back (at most " + std::to_string(kGateLinesPerWindow) + " every " +
                std::to_string(kGateLogEvery.count()) + "s)");
      window_start_ = now;
      window_lines_ = 0;
      held_back_ = 0;
    }
    if (window_lines_ >= kGateLinesPerWindow) {
      ++held_back_;
      return false;
    }
    ++window_lines_;
    return true;
  }

  std::optional<NatVerdict> logged_;  // the last self verdict logged
  std::optional<DpInstant> window_start_;
  size_t window_lines_ = 0, held_back_ = 0;
};

}  // namespace torvane::quenlet
