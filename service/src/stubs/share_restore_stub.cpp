// Placeholder until this subsystem is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_share_restore() {
  log_line("share: share server not built yet");
}

}  // namespace torvane::service
