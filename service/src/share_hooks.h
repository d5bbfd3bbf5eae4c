#pragma once
// The service's share registry, made with the service's access tables.
#include "talk/src/share_registry.h"
#include "talk/src/webdav/front_hooks.h"

namespace torvane::service {

// The share server's view of the access tables that set_folder_acl and set_peers fill.
talk::ShareAccessTablesPtr service_share_access();
// The process-wide registry (created on first use, with its server).
talk::ShareRegistry& service_share_registry();

}  // namespace torvane::service
