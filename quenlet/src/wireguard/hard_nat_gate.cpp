#include "quenlet/src/wireguard/hard_nat_gate.h"

#include <algorithm>

namespace torvane::quenlet {

std::string verdict_text(const NatVerdict& v) {
  if (!v) return "unknown";
  return *v ? "hard" : "easy";
}

NatVerdict peer_nat_verdict(const std::vector<SocketAddr>& endpoints) {
  std::vector<uint16_t> priv, pub;
  for (const auto& e : endpoints) (is_private_ip(e.ip) ? priv : pub).push_back(e.port);
  if (priv.empty() || pub.empty()) return std::nullopt;
  for (uint16_t p : pub)
    if (std::find(priv.begin(), priv.end(), p) == priv.end()) return true;
  return false;
}

}  // namespace torvane::quenlet
