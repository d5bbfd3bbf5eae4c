#pragma once
// Tunnel state shared by the IPC threads, the autostart thread and the network watch.
#include "service/src/service_shared.h"

namespace torvane::service {

struct ServiceShared {
};

}  // namespace torvane::service
