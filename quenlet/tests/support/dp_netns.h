#pragma once
// Test support for the data plane in network namespaces: the real TUN adapter made inside a
// namespace, a NetConfig that puts peer routes on it with `ip`, and our data plane started
// there. Used with NetnsPair and WireguardGo of wg_interop.h.
#include <string>

#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {

// Peer routes as device routes on the namespace's TUN (the next hop is the adapter itself).
class NsNetConfig : public RecordingNetConfig {
 public:
  NsNetConfig(std::string ns, std::string dev) : ns_(std::move(ns)), dev_(std::move(dev)) {}
  NetStatus add_peer_route(const Ipv4Addr& d, const Ipv4Addr& via) override {
    (void)RecordingNetConfig::add_peer_route(d, via);  // records the call only
    return run("ip -n " + ns_ + " route replace " + to_string(d) + "/32 dev " + dev_);
  }
  void remove_peer_route(const Ipv4Addr& d) override {
    RecordingNetConfig::remove_peer_route(d);
    (void)run("ip -n " + ns_ + " route del " + to_string(d) + "/32 dev " + dev_);
  }
  NetStatus add_peer_route_v6(const Ipv6Addr& d, const Ipv6Addr& via) override {
    (void)RecordingNetConfig::add_peer_route_v6(d, via);  // records the call only
    return run("ip -n " + ns_ + " -6 route replace " + to_string(d) + "/128 dev " + dev_);
  }
  void remove_peer_route_v6(const Ipv6Addr& d) override {
    RecordingNetConfig::remove_peer_route_v6(d);
    (void)run("ip -n " + ns_ + " -6 route del " + to_string(d) + "/128 dev " + dev_);
  }

 private:
  NetStatus run(const std::string& cmd) {
    std::string out;
    if (shell(cmd, &out) != 0) return fail(out);
    return {};
  }
  std::string ns_, dev_;
};

// Our data plane on a TUN device `dev` in namespace `ns`, overlay 100.64.0.<vid> and the ULA
// of `vid`, UDP `port`.
struct PlaneInNs {
  std::string ns, dev;
  uint32_t vid;
  uint16_t port;
  wg::Key priv{}, pub{};
  std::shared_ptr<NsNetConfig> net;
  LogLines log;
  // The guest filter's capability table, unless the hooks bring one.
  std::shared_ptr<GuestCapTable> caps = std::make_shared<GuestCapTable>();
  platform::TunSessionPtr session;
  std::optional<DataPlane> dp;

  PlaneInNs(std::string ns_, std::string dev_, uint32_t vid_, uint16_t port_, DataPlaneHooks hooks = {})
      : ns(std::move(ns_)), dev(std::move(dev_)), vid(vid_), port(port_) {
    auto k = generate_wg_private_key();
    std::copy(k.begin(), k.end(), priv.begin());
    auto p = wg_public_key_of(k);
    std::copy(p.begin(), p.end(), pub.begin());
    net = std::make_shared<NsNetConfig>(ns, dev);
    if (!hooks.guest_caps) hooks.guest_caps = caps;
    Ipv4Addr v4 = overlay_ipv4_or_default("", vid);
    Ipv6Addr v6 = overlay_ula_address(vid);
    std::string err;
    in_netns(ns, [&] {
      auto a = platform::open_or_create_adapter("", dev, "Torvane", std::nullopt);
      if (auto* e = std::get_if<platform::TunError>(&a)) {
        err = e->text();
        return;
      }
      auto s = platform::start_adapter_session(std::get<platform::TunAdapterPtr>(a));
      if (auto* e = std::get_if<platform::TunError>(&s)) {
        err = e->text();
        return;
      }
      session = std::get<platform::TunSessionPtr>(s);
      shell("ip -n " + ns + " addr add " + to_string(v4) + "/32 dev " + dev + " && ip -n " + ns + " addr add " +
            to_string(v6) + "/128 dev " + dev + " nodad && ip -n " + ns + " link set " + dev + " mtu 1420 up");
      auto r = data_plane_start(session, port, priv, v4, v6, net, log.sink(), std::move(hooks));
      if (!r)
        err = r.error();
      else
        dp.emplace(std::move(*r));
    });
    if (!err.empty()) throw std::runtime_error("plane in " + ns + ": " + err);
  }
  ~PlaneInNs() {
    dp.reset();
    session.reset();
    in_netns(ns, [&] { (void)platform::delete_adapter(dev); });
  }
  // This plane as a peer of `set_peers`, reached at `underlay`.
  DataPlanePeer as_peer(const std::string& underlay) const {
    DataPlanePeer c;
    c.virtual_id = vid;
    c.wg_public_key = key_hex(pub);
    c.endpoints = {underlay + ":" + std::to_string(port)};
    c.live = true;
    return c;
  }
};

// A third namespace "<prefix>c" joined to namespace a by a second veth pair: 198.18.1.1 in a,
// 198.18.1.2 in c.
class ThirdNamespace {
 public:
  explicit ThirdNamespace(const NetnsPair& pair) : name_(pair.prefix() + "c") {
    std::string u = pair.prefix() + "u", v = pair.prefix() + "v", out;
    if (shell("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up && ip link add " + u + " netns " +
                  pair.a() + " type veth peer name " + v + " netns " + name_ + " && ip -n " + pair.a() +
                  " addr add 198.18.1.1/24 dev " + u + " && ip -n " + name_ + " addr add 198.18.1.2/24 dev " + v +
                  " && ip -n " + pair.a() + " link set " + u + " up && ip -n " + name_ + " link set " + v + " up",
              &out) != 0) {
      shell("ip netns del " + name_);
      throw std::runtime_error("third namespace: " + out);
    }
  }
  ~ThirdNamespace() { shell("ip netns del " + name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace torvane::quenlet::testing
