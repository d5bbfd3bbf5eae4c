// The service work's firewall step.
#include "service/src/firewall.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

OwnedThread service_spawn_firewall_installer(const std::string& marker) { return spawn_firewall_installer(marker); }

}  // namespace torvane::service
