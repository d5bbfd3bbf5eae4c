#pragma once
// The service's share registry, made with the service's access tables.
#include "talk/src/share_registry.h"
#include "service/src/service_shared.h"

namespace torvane::service {

// The process-wide registry (created on first use, with its server reading the access tables
// of `shared`, which set_folder_acl and set_peers fill).
talk::ShareRegistry& service_share_registry(ServiceShared& shared);

}  // namespace torvane::service
