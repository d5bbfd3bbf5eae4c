// The service's network watch: address changes make the running tunnel recover its paths.
#include "service/src/net_watch.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_start_net_watch(ServiceSharedPtr shared) {
  // The tunnel's recovery is plugged in here once the tunnel state offers it
  // (tunnel_network_changed); until then a change is only logged.
  start_net_watch(std::move(shared), [](const ServiceSharedPtr&) {});
}

}  // namespace torvane::service
