// The adapter writer: "wg-tun-write" writes what the receive path decrypted.
#include "quenlet/src/wireguard/data_plane.h"

#include "quenlet/src/wireguard/data_plane_internal.h"

namespace torvane::quenlet {

using namespace std::chrono_literals;

void dp_detail::tun_write_loop(DataPlaneSharedPtr s) {
  while (!s->stop.load()) {
    auto batch = s->to_adapter.take_all(200ms);
    for (const auto& p : batch) platform::tun_send_packet(*s->tun, p);
  }
}

}  // namespace torvane::quenlet
