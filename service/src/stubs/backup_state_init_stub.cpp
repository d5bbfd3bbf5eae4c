// Placeholder until this subsystem is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_backup_state_init() {
  log_line("backup: engine not built yet");
}

}  // namespace torvane::service
