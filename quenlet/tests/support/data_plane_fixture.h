#pragma once
// Test support for the data plane without devices: a datagram socket pair stands in for the
// adapter session, a NetConfig double records its calls, and the log sink collects lines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/overlay.h"

namespace torvane::quenlet::testing {

// The adapter: packets written to `outside` come out of the session, and the other way round.
struct FakeTun {
  platform::TunSessionPtr session;
  int outside = -1;
  FakeTun() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("socketpair");
    auto adapter = std::make_shared<platform::TunAdapter>();
    adapter->name = "fake";
    session = std::make_shared<platform::TunSession>(adapter, sv[0]);
    outside = sv[1];
  }
  ~FakeTun() { ::close(outside); }
  void inject(const std::vector<uint8_t>& p) const { (void)::write(outside, p.data(), p.size()); }
  // The next packet the data plane wrote, waiting up to `wait`.
  std::optional<std::vector<uint8_t>> take(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
    pollfd p{outside, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> b(65536);
    ssize_t n = ::read(outside, b.data(), b.size());
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }
};

class RecordingNetConfig : public NetConfig {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> fail_add;      // every add_peer_route fails with this text
  std::atomic<bool> mapping_allowed{true};  // port_mapping_enabled
  std::mutex mu;
  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::optional<Ipv4Addr> default_gateway_v4() override { return std::nullopt; }
  NetStatus enable_exit_nat() override { return {}; }
  void disable_exit_nat() override { note("disable_exit_nat"); }
  NetStatus enable_vpn_consume(const Ipv4Addr&, const Ipv4Addr&, const Ipv4Addr&) override { return {}; }
  void disable_vpn_consume(const Ipv4Addr& e) override { note("disable_vpn_consume " + to_string(e)); }
  NetStatus enable_vpn_consume_v6(const Ipv6Addr&) override { return {}; }
  void disable_vpn_consume_v6() override { note("disable_vpn_consume_v6"); }
  bool port_mapping_enabled() override { return mapping_allowed.load(); }
  bool exit_nat_available() override { return false; }
  ExitNatFeatureResult install_exit_nat_feature() override { return {}; }
  NetStatus add_peer_route(const Ipv4Addr& d, const Ipv4Addr& via) override {
    note("add " + to_string(d) + " via " + to_string(via));
    return fail_add ? NetStatus(fail(*fail_add)) : NetStatus();
  }
  void remove_peer_route(const Ipv4Addr& d) override { note("remove " + to_string(d)); }
  NetStatus add_peer_route_v6(const Ipv6Addr& d, const Ipv6Addr& via) override {
    note("add6 " + to_string(d) + " via " + to_string(via));
    return {};
  }
  void remove_peer_route_v6(const Ipv6Addr& d) override { note("remove6 " + to_string(d)); }
};

// The lines live apart from the object: the data plane's threads may still log a moment
// after the fixture is gone.
struct LogLines {
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store = std::make_shared<Store>();
  LogSink sink() {
    return [st = store](std::string_view s) {
      std::lock_guard lk(st->mu);
      st->lines.emplace_back(s);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(store->mu);
    return store->lines;
  }
  bool has(const std::string& needle) {
    for (const auto& l : snapshot())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lk(store->mu);
    store->lines.clear();
  }
};

inline std::string key_hex(const wg::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Waits until `pred` holds, up to `wait`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// One data plane on the fake adapter, bound on `port`.
struct DpUnderTest {
  FakeTun tun;
  std::shared_ptr<RecordingNetConfig> net = std::make_shared<RecordingNetConfig>();
  LogLines log;
  wg::Key priv{}, pub{};
  uint32_t vid;
  Ipv4Addr ipv4;
  // The guest filter's capability table (empty: no guest has a grant).
  std::shared_ptr<GuestCapTable> caps = std::make_shared<GuestCapTable>();
  std::optional<DataPlane> dp;

  DpUnderTest(uint32_t virtual_id, uint16_t port) : vid(virtual_id) {
    auto k = generate_wg_private_key();
    std::copy(k.begin(), k.end(), priv.begin());
    auto p = wg_public_key_of(k);
    std::copy(p.begin(), p.end(), pub.begin());
    ipv4 = overlay_ipv4_or_default("", vid);
    DataPlaneHooks hooks;
    hooks.guest_caps = caps;
    auto r = data_plane_start(tun.session, port, priv, ipv4, overlay_ula_address(vid), net, log.sink(), hooks);
    if (!r) throw std::runtime_error("data_plane_start: " + r.error());
    dp.emplace(std::move(*r));
  }
  DataPlanePeer as_peer(uint16_t port, bool live = true) const {
    DataPlanePeer c;
    c.virtual_id = vid;
    c.wg_public_key = key_hex(pub);
    c.endpoints = {"127.0.0.1:" + std::to_string(port)};
    c.ipv4 = to_string(ipv4);
    c.live = live;
    return c;
  }
};

}  // namespace torvane::quenlet::testing
