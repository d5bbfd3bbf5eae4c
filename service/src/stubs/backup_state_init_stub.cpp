// Backup state at service start on a device without the backup engine: one line says so.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_backup_state_init() {
  log_line("backup: this device does not run the backup engine");
}

}  // namespace torvane::service
