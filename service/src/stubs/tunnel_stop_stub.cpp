// Placeholder until the tunnel stop is built (adapter stripping, autostart file); delete this
// file when it is. With no start built there is never a tunnel: only the state is reset.
#include "service/src/tunnel_state.h"

namespace torvane::service {

void stop_tunnel(ServiceShared& shared) {
  TunnelGuard g = tunnel_lock(shared);
  g->tunnel.data_plane.reset();
  if (g->session) g->previous_session = g->session;
  g->session.reset();
  g->virtual_id.reset();
  g->address.reset();
  ++g->generation;
  g->secondary_ipv4.clear();
  g->configured.reset();
  publish_secondary_ipv4({});
  tunnel_unlock(std::move(g));
}

}  // namespace torvane::service
