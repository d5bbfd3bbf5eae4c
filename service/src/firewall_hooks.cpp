// The service work's firewall step.
#include "service/src/firewall.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_spawn_firewall_installer(const std::string& marker) { spawn_firewall_installer(marker); }

}  // namespace torvane::service
