// Placeholder until set_peers is built; delete this file when it is.
#include "service/src/tunnel_state.h"

namespace torvane::service {

std::optional<std::string> set_peers(ServiceShared& shared, const std::vector<PeerConfig>&) {
  TunnelGuard g = tunnel_lock(shared);
  bool running = !g->tunnel.empty();
  tunnel_unlock(std::move(g));
  if (!running) return std::string(kTunnelNotStarted);
  return std::string("set_peers not built yet");
}

}  // namespace torvane::service
