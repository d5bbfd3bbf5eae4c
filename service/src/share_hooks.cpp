// Service start and stop steps of the share server.
#include "service/src/data_dirs.h"
#include "service/src/service_hooks.h"
#include "talk/src/share_registry.h"

namespace torvane::service {

void service_share_restore() {
  talk::share_restore_all(talk::share_registry(service_data_dir()));
}

void service_share_stop() {
  talk::share_server_stop(talk::share_registry(service_data_dir()));
}

}  // namespace torvane::service
