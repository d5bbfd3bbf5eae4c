#include "service/src/tunnel_state.h"

namespace torvane::service {

ServiceSharedPtr make_service_shared() { return std::make_shared<ServiceShared>(); }

}  // namespace torvane::service
