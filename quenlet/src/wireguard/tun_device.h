#pragma once
// What the data plane reads the system's packets from and writes decrypted ones to: the
// adapter session (`session_tun_device`) or an in-memory device (memory_io.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "quenlet/src/tun/platform/tun_offload.h"

namespace torvane::quenlet {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // One read with its offload header (all zero for a plain packet): `len` 0 when nothing waits,
  // an error text on failure.
  virtual Status read(uint8_t* buf, size_t cap, platform::OffloadHeader& hdr, size_t& len) = 0;
  // Waits until a read may find a packet or the timeout passes.
  virtual void wait_readable(std::chrono::nanoseconds timeout) = 0;
  // Packets in their order (a device with offloads may join runs of a flow, changing their first
  // segments in place); how many writes the device took.
  virtual size_t write_packets(std::vector<std::vector<uint8_t>>& pkts) = 0;
  // Offloads for the data plane's run, and plain packets again after it.
  virtual void enable_offloads() {}
  virtual void disable_offloads() {}
};
using TunDevicePtr = std::shared_ptr<TunDevice>;

// The adapter session as the data plane's device.
TunDevicePtr session_tun_device(platform::TunSessionPtr session);

}  // namespace torvane::quenlet
