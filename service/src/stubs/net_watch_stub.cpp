// Placeholder until the network watch is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_start_net_watch(ServiceSharedPtr) { log_line("net_watch: not built yet"); }

}  // namespace torvane::service
