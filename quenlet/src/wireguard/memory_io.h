#pragma once
// In-memory stand-ins for the data plane's two devices, so that data planes can run and reach
// each other inside one process without privileges: a joined pair of UDP binds and a TUN
// device whose system side the caller drives.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/tun_device.h"

namespace torvane::quenlet {

// Two binds at `a` and `b`: what one sends to the other's address the other receives from the
// sender's address; datagrams to any other address are dropped.
std::pair<UdpBindPtr, UdpBindPtr> memory_udp_pair(const SocketAddr& a, const SocketAddr& b);

// A TUN device of plain packets: what the system sends (`inject`) the data plane reads; what
// the data plane writes the system takes (`take`).
class MemoryTun final : public TunDevice {
 public:
  using Packet = std::vector<uint8_t>;
  void inject(Packet p);
  // The next packet the data plane wrote, waiting up to `timeout`.
  std::optional<Packet> take(std::chrono::milliseconds timeout);

  Status read(uint8_t* buf, size_t cap, platform::OffloadHeader& hdr, size_t& len) override;
  void wait_readable(std::chrono::nanoseconds timeout) override;
  size_t write_packets(std::vector<Packet>& pkts) override;

 private:
  Mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Packet> to_plane_ GUARDED_BY(mu_), to_system_ GUARDED_BY(mu_);
};

}  // namespace torvane::quenlet
