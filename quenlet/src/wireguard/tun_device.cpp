/*
 * Wraps a platform adapter session in a TunDevice whose methods pass straight on to the platform's
 * tun functions, so the data plane needs to know only the interface.
 */
#include "quenlet/src/wireguard/tun_device.h"

namespace torvane::quenlet {

namespace {

class SessionTunDevice final : public TunDevice {
 public:
  // Keeps the handle for the device's whole life. The methods dereference it without a check, so
  // it must not be null.
  explicit SessionTunDevice(platform::TunSessionPtr s) : s_(std::move(s)) {}
  Status read(uint8_t* buf, size_t cap, platform::OffloadHeader& hdr, size_t& len) override {
    return platform::tun_read_offloaded(*s_, buf, cap, hdr, len);
  }
  void wait_readable(std::chrono::nanoseconds timeout) override { platform::tun_wait_readable(*s_, timeout); }
  size_t write_packets(std::vector<std::vector<uint8_t>>& pkts) override {
    return platform::tun_write_packets(*s_, pkts);
  }
  void enable_offloads() override { platform::tun_enable_offloads(*s_); }
  void disable_offloads() override { platform::tun_disable_offloads(*s_); }

 private:
  platform::TunSessionPtr s_;
};

}  // namespace

TunDevicePtr session_tun_device(platform::TunSessionPtr session) {
  return std::make_shared<SessionTunDevice>(std::move(session));
}

}  // namespace torvane::quenlet
