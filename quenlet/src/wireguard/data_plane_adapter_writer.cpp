// The adapter writers: each "wg-tun-write" writes what the receive path decrypted for the flows
// of its pipe.
#include "quenlet/src/wireguard/data_plane.h"

#include "quenlet/src/wireguard/data_plane_internal.h"

namespace torvane::quenlet {

using namespace std::chrono_literals;

// With offloads on, runs of one TCP flow go to the adapter as super-packets.
void dp_detail::tun_write_loop(DataPlaneSharedPtr s, size_t writer) {
  std::vector<wg::Bytes> packets;
  while (!s->stop.load()) {
    s->to_adapter.take_all(writer, packets, 200ms);
    (void)s->tun->write_packets(packets);  // what the device refused is lost like a full queue
    s->to_adapter.buffers().give_all(packets);
  }
}

}  // namespace torvane::quenlet
