#pragma once
// What the tunnel start, stop, set_peers and get_wg_info ask of the system: the TUN adapter and
// its session, the adapter's addresses over rtnetlink, the data plane, the key and port files,
// the firewall installer and the local addresses. One process-wide instance, the real system
// by default; tests put a stand-in in its place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "common/log_sink.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/tun/platform/ip_helper.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "service/src/tunnel_state.h"
#include "service/src/wg_keys.h"

namespace torvane::service {

class TunnelPlatform {
 public:
  using NetLuid = quenlet::platform::NetLuid;
  template <class T>
  using TunResult = quenlet::platform::TunResult<T>;
  using IpStatus = quenlet::platform::IpStatus;

  virtual ~TunnelPlatform() = default;

  // Adapter and session.
  virtual TunResult<TunAdapterPtr> acquire_adapter(const std::string& library_path, const LogSink& log) = 0;
  virtual TunResult<TunSessionPtr> start_session(TunAdapterPtr adapter) = 0;

  // Addresses and interface settings of the adapter.
  virtual IpStatus configure_interface(NetLuid luid, uint32_t mtu) = 0;
  virtual quenlet::platform::AddrOp create_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len) = 0;
  virtual quenlet::platform::AddrOp delete_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len) = 0;
  virtual quenlet::platform::IpResult<std::vector<quenlet::platform::UnicastAddress>> list_addresses(NetLuid luid) = 0;
  virtual IpStatus set_primary_ipv4(NetLuid luid, const Ipv4Addr& addr, const std::set<Ipv4Addr>& keep) = 0;
  virtual IpStatus add_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) = 0;
  virtual void remove_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) = 0;
  virtual quenlet::platform::IpResult<bool> ensure_ipv4_live(NetLuid luid, const Ipv4Addr& addr,
                                                             const LogSink& log) = 0;
  virtual IpStatus set_ipv6_address(NetLuid luid, const Ipv6Addr& addr, uint8_t prefix_len) = 0;

  // The data plane on a started session, or the start's error text.
  struct DataPlaneArgs {
    TunSessionPtr session;
    uint16_t udp_port = 0;
    quenlet::WgPrivateKey private_key{};
    Ipv4Addr overlay_ipv4;
    Ipv6Addr overlay_ipv6;
    NetLuid luid = 0;
    LogSink log;
    quenlet::GuestCapLookupPtr guest_caps;  // the guest filter's capability table
  };
  virtual Result<std::unique_ptr<TunnelDataPlane>> start_data_plane(DataPlaneArgs args) = 0;
  // Removes the peer host routes of the data plane that went (see clear_peer_routes).
  virtual void clear_peer_routes(NetLuid) {}

  // Keys, port and files of the data folder.
  virtual WgKeyResult wg_keys() = 0;
  virtual WgPortResult wg_port() = 0;
  virtual std::string data_dir() = 0;
  virtual OwnedThread spawn_firewall_installer(const std::string& marker) = 0;
  virtual void set_relay_serving_disabled(bool disabled) = 0;

  // Local addresses for the WireGuard candidates.
  virtual std::vector<Ipv4Addr> local_addresses() = 0;
  virtual std::optional<Ipv4Addr> local_ipv4_via_route() = 0;

  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The instance in use (the real system unless a test replaced it).
TunnelPlatform& tunnel_platform();
// Replaces it for the life of the object (tests).
class ScopedTunnelPlatform {
 public:
  explicit ScopedTunnelPlatform(TunnelPlatform& p);
  ~ScopedTunnelPlatform();
  ScopedTunnelPlatform(const ScopedTunnelPlatform&) = delete;
  ScopedTunnelPlatform& operator=(const ScopedTunnelPlatform&) = delete;

 private:
  TunnelPlatform* previous_;
};

}  // namespace torvane::service
