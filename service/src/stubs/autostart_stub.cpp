// Placeholder until tunnel autostart is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_start_autostart(ServiceSharedPtr) { log_line("autostart: not built yet"); }

}  // namespace torvane::service
