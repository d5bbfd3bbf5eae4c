/*
 * Turns a NAT verdict into a word for display; None reads as "unknown".
 */
#include "quenlet/src/wireguard/hard_nat_gate.h"

namespace torvane::quenlet {

std::string verdict_text(NatVerdict v) {
  switch (v) {
    case NatVerdict::Easy: return "easy";
    case NatVerdict::Hard: return "hard";
    default: return "unknown";
  }
}

}  // namespace torvane::quenlet
