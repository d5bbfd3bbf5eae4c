/*
 * Connects the tunnel code to the real system through one replaceable object. Most operations pass
 * straight to the platform, key, firewall or address functions; starting the data plane also
 * clears old routes and assembles its hooks. Callers reach the object through a process-wide
 * atomic pointer, which first points to the Linux implementation. A scoped object swaps in another
 * implementation and puts the former pointer back when it ends.
 */
#include "service/src/tunnel_platform.h"

#include <atomic>
#include <thread>

#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane.h"
#include "quenlet/src/wireguard/relay/relay_serving.h"
#include "service/src/data_dirs.h"
#include "service/src/firewall.h"
#include "service/src/net_config.h"
#include "service/src/net_watch.h"
#include "service/src/tunnel_data_plane.h"

namespace torvane::service {

namespace {

namespace qp = quenlet::platform;

class LinuxTunnelPlatform final : public TunnelPlatform {
 public:
  TunResult<TunAdapterPtr> acquire_adapter(const std::string& library_path, const LogSink& log) override {
    return qp::acquire_adapter(library_path, log);
  }
  TunResult<TunSessionPtr> start_session(TunAdapterPtr adapter) override {
    return qp::start_adapter_session(std::move(adapter));
  }
  IpStatus configure_interface(NetLuid luid, uint32_t mtu) override { return qp::configure_interface(luid, mtu); }
  qp::AddrOp create_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len) override {
    return qp::create_unicast_address(luid, addr, prefix_len, false);
  }
  qp::AddrOp delete_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len) override {
    return qp::delete_unicast_address(luid, addr, prefix_len);
  }
  qp::IpResult<std::vector<qp::UnicastAddress>> list_addresses(NetLuid luid) override {
    return qp::list_unicast_addresses(luid);
  }
  IpStatus set_primary_ipv4(NetLuid luid, const Ipv4Addr& addr, const std::set<Ipv4Addr>& keep) override {
    return qp::set_primary_ipv4(luid, addr, keep);
  }
  IpStatus add_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) override {
    return qp::add_secondary_ipv4(luid, addr);
  }
  void remove_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) override { qp::remove_secondary_ipv4(luid, addr); }
  qp::IpResult<bool> ensure_ipv4_live(NetLuid luid, const Ipv4Addr& addr, const LogSink& log) override {
    return qp::ensure_ipv4_live(luid, addr, log);
  }
  IpStatus set_ipv6_address(NetLuid luid, const Ipv6Addr& addr, uint8_t prefix_len) override {
    return qp::set_ipv6_address(luid, addr, prefix_len);
  }

  // Takes its arguments by value, so a caller that retries can pass the same set again. A failed
  // start returns the error text, and the peer routes stay cleared.
  Result<std::unique_ptr<TunnelDataPlane>> start_data_plane(DataPlaneArgs a) override {
    // A new data plane starts from no peer routes, whatever an earlier one (or an earlier
    // process) left.
    service::clear_peer_routes(a.luid);
    // Shared ownership lets the installed hooks keep the relay-serving state alive after this
    // method returns.
    auto serving = std::make_shared<quenlet::RelayServing>();
    quenlet::DataPlaneHooks hooks;
    quenlet::RelayServing::install(serving, hooks);
    // Set after install, so that nothing install puts into the hooks can replace the capability
    // table. Both must be in place before the start, which takes the hooks over.
    hooks.guest_caps = std::move(a.guest_caps);
    auto r = quenlet::data_plane_start(a.session, a.udp_port, a.private_key, a.overlay_ipv4, a.overlay_ipv6,
                                       make_net_config(a.luid), a.log, std::move(hooks));
    if (!r) return fail(r.error());
    return wrap_data_plane(std::move(*r));
  }

  // The namespace is needed: inside the class the bare name finds this method, which would then
  // call itself without end. The same holds for wg_keys and spawn_firewall_installer below.
  void clear_peer_routes(NetLuid luid) override { service::clear_peer_routes(luid); }

  WgKeyResult wg_keys() override { return service::wg_keys(); }
  WgPortResult wg_port() override { return load_or_assign_wg_port(); }
  std::string data_dir() override { return product_data_dir(); }
  OwnedThread spawn_firewall_installer(const std::string& marker) override {
    return service::spawn_firewall_installer(marker);
  }
  void set_relay_serving_disabled(bool disabled) override { quenlet::set_relay_serving_disabled(disabled); }

  std::vector<Ipv4Addr> local_addresses() override {
    // Kept in a named variable so that both iterators come from the same table and stay valid
    // during the copy.
    LocalAddressTable t = local_address_table();
    return {t.begin(), t.end()};
  }
  std::optional<Ipv4Addr> local_ipv4_via_route() override { return quenlet::local_ipv4_via_route(); }

  // The tunnel start pauses through this call between its attempts, so a replacement can make
  // those waits short.
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

LinuxTunnelPlatform g_linux;
// The atomic protects the pointer, not the object behind it: a replacement must outlive its use by
// any caller that already fetched it.
std::atomic<TunnelPlatform*> g_platform{&g_linux};

}  // namespace

// start_tunnel fetches the reference once, so a swap during a start does not change the platform
// that start uses.
TunnelPlatform& tunnel_platform() { return *g_platform.load(); }

// The exchange installs the new instance and remembers the old one in a single step.
ScopedTunnelPlatform::ScopedTunnelPlatform(TunnelPlatform& p) : previous_(g_platform.exchange(&p)) {}
// Nested replacements must end in reverse order: with A and then B installed, B puts A back and A
// puts the Linux instance back. If A ended first, B would later restore a pointer to A's platform.
ScopedTunnelPlatform::~ScopedTunnelPlatform() { g_platform.store(previous_); }

}  // namespace torvane::service
