// Service start and stop steps of the share server.
#include "service/src/share_hooks.h"

#include "service/src/data_dirs.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

talk::ShareRegistry& service_share_registry(ServiceShared& shared) {
  return talk::share_registry(service_data_dir(), shared.access);
}

void service_share_restore(ServiceShared& shared) { talk::share_restore_all(service_share_registry(shared)); }

void service_share_stop(ServiceShared& shared) { talk::share_server_stop(service_share_registry(shared)); }

}  // namespace torvane::service
