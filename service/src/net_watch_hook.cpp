// The service's network watch: address changes make the running tunnel recover its paths.
#include "service/src/net_watch.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

std::unique_ptr<NetWatch> service_start_net_watch(ServiceSharedPtr shared) {
  return start_net_watch(std::move(shared), [](const ServiceSharedPtr& s) { tunnel_network_changed(*s); });
}

}  // namespace torvane::service
