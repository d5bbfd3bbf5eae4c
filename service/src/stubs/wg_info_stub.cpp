// Placeholder until get_wg_info's info is built; delete this file when it is.
#include "service/src/tunnel_state.h"
#include "service/src/wg_keys.h"

namespace torvane::service {

std::optional<WgInfoResult> wg_info(ServiceShared&, std::string& error) {
  error = "WireGuard info not built yet";
  return std::nullopt;
}

uint16_t wg_info_udp_port() { return wg_port_or_fallback(); }

}  // namespace torvane::service
