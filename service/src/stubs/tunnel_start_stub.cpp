// Placeholder until the tunnel start is built; delete this file when it is.
#include "service/src/tunnel_state.h"

namespace torvane::service {

StartResult start_tunnel(ServiceShared&, uint32_t, const std::string&, const std::string&) {
  return {std::nullopt, "tunnel start not built yet"};
}

}  // namespace torvane::service
