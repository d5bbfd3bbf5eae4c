// Placeholder until this subsystem is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_share_stop() {

}

}  // namespace torvane::service
