// Placeholder until the firewall rules are built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_spawn_firewall_installer(const std::string& marker) {
  log_line("firewall(" + marker + "): not built yet");
}

}  // namespace torvane::service
