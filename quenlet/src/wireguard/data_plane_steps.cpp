// The maintenance steps the "wg-maint" thread runs, in their order.
#include "quenlet/src/wireguard/data_plane.h"

#include <utility>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/data_plane_nat.h"
#include "quenlet/src/wireguard/maintenance.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_paths.h"

namespace torvane::quenlet {

using namespace dp_detail;

namespace {

// Step A: the exit in use must still relay a probe; two failures in a row take its routes down.
MaintenanceStep exit_watchdog_step(DataPlaneShared& s) {
  ExitWatchdog<ExitState>::Ops ops;
  ops.probe = [&s](uint32_t vid) { return probe_exit(s, s.overlay_ipv4, vid, 1); };
  ops.disable_vpn_consume = [&s](const Ipv4Addr& ep) { s.net_config->disable_vpn_consume(ep); };
  ops.disable_vpn_consume_v6 = [&s] { s.net_config->disable_vpn_consume_v6(); };
  ops.log = [&s](std::string_view l) { s.log_line(std::string(l)); };
  auto wd = std::make_shared<ExitWatchdog<ExitState>>(s.exit.state, std::move(ops));
  MaintenanceStep step;
  step.name = "exit-watchdog";
  step.period = exit_watchdog_period();
  step.run = [wd](const MaintenanceTick& t) { wd->run(t.now); };
  return step;
}

// Step D: the relay learns our key from a Hello: one per tick while the countdown lasts, then
// every 20 s.
MaintenanceStep relay_hello_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "relay-hello";
  step.period = std::chrono::seconds(20);
  step.also_due = [&s] { return take_countdown(s.hello_countdown); };
  step.run = [&s](const MaintenanceTick&) {
    auto session = s.relay.session.lock();
    if (auto* tcp = std::get_if<RelayTcpClientPtr>(&*session)) {
      if (*tcp) (*tcp)->enqueue(build_hello_frame(s.public_key));
    } else if (auto* udp = std::get_if<SocketAddr>(&*session)) {
      auto f = build_hello_frame(s.public_key);
      s.socket->send_to(f.data(), f.size(), nat64_map_target(*udp));
    }
  };
  return step;
}

// Step F: how many relay SENDs the hub refused since the last report.
MaintenanceStep refused_forward_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "refused-forward";
  step.period = std::chrono::seconds(60);
  step.run = [&s](const MaintenanceTick&) {
    uint64_t refused = s.relay.hub.with([](RelayHub& hub) { return hub.take_refused(); });
    if (auto line = refused_forward_line(refused)) s.log_line(*line);
  };
  return step;
}

// Step B: binding requests to the STUN servers, then the port mappings and relay serving
// (every 30 s, or at once when kicked).
MaintenanceStep stun_refresh_step(DataPlaneShared& s, std::function<void(const MaintenanceTick&)> mapping) {
  MaintenanceStep step;
  step.name = "stun-refresh";
  step.period = std::chrono::seconds(30);
  step.on_kick = true;
  step.run = [&s, mapping](const MaintenanceTick& t) {
    StunRefreshOps<SocketAddr> ops;
    ops.resolve = [](const std::string& hp) { return resolve_host_port(hp).value_or({}); };
    ops.is_ipv4 = [](const SocketAddr& a) { return a.is_v4(); };
    ops.plain = [](const SocketAddr& a) { return nat64_sockaddr(a); };
    ops.nat64_active = nat64_active();
    ops.send_request = [&s](const SocketAddr& a) {
      auto id = new_transaction_id();
      {
        auto outstanding = s.stun.outstanding.lock();
        if (outstanding->size() >= 64) outstanding->erase(outstanding->begin());
        outstanding->emplace_back(id, DpClock::now());
      }
      auto req = stun_binding_request(id);
      s.socket->send_to(req.data(), req.size(), nat64_map_target(a));
    };
    stun_refresh(stun_servers(), ops, s.stun.sent_to);
    if (mapping) mapping(t);
  };
  return step;
}

// Peers the pass handles per hold of the peers lock, and the longest one hold lasts: a large
// table is walked in short holds, so the status and the packet paths get in between.
constexpr size_t kPassBatch = 64;
constexpr auto kPassHold = std::chrono::milliseconds(2);

// Steps G and H: the pass over every peer, then the relay-path check. The sends and lines of
// each hold go out once it is released.
MaintenanceStep peer_pass_step(DataPlaneShared& s, std::function<void(PeerEntry&)> gate) {
  MaintenanceStep step;
  step.name = "peers";
  auto last_generation = std::make_shared<uint64_t>(s.relay_generation.load());
  step.run = [&s, last_generation, gate](const MaintenanceTick& t) {
    PassOutbox out;
    PeerPassOps ops{s, s.relay_snapshot(), &out};
    ops.own_gate = &gate;
    uint64_t gen = s.relay_generation.load();
    LivenessTick tick;
    tick.now = DpClock::now();
    tick.relay_session_exists = !std::holds_alternative<std::monostate>(ops.relay);
    tick.relay_generation_changed = gen != *last_generation && tick.relay_session_exists;
    *last_generation = gen;
    std::vector<PeerEntryPtr> peers;
    {
      MutexLock lk(s.peers_mu);
      peers.reserve(s.peers.by_vid.size());
      for (const auto& [vid, e] : s.peers.by_vid) peers.push_back(e);
    }
    RelayAccount acct;
    for (size_t i = 0; i < peers.size();) {
      let_readers_in(s);
      MutexLock lk(s.peers_mu);
      const DpInstant held = DpClock::now();
      for (size_t n = 0; i < peers.size() && n < kPassBatch && DpClock::now() - held < kPassHold;) {
        PeerEntry& p = *peers[i++];
        if (p.removed) continue;  // left the table since the pass began
        supervise_peer(p, ops, tick, acct);
        ++n;
      }
      lk.unlock();
      out.flush(s, ops.relay);
    }
    bool dead;
    {
      MutexLock lk(s.peers_mu);
      dead = relay_path_check(s.peers.by_vid, acct, tick.now);
    }
    if (dead) {
      s.log_line(kRelayPathDeadLine);
      s.relay.push_event(1);
    }
  };
  return step;
}

}  // namespace

void dp_detail::maintenance_thread(DataPlaneSharedPtr s) {
  std::shared_ptr<std::atomic<bool>> stop(s, &s->stop), kick(s, &s->kick);
  MaintenanceLoop loop(stop, kick);
  // The steps in their order; port mapping and relay serving run inside the refresh.
  loop.add_step(exit_watchdog_step(*s));
  loop.add_step(stun_refresh_step(*s, port_mapping_refresh(s)));
  loop.add_step(relay_transport_step(s, loop.started_at()));
  loop.add_step(relay_hello_step(*s));
  loop.add_step(relay_hub_expiry_step(*s));
  loop.add_step(refused_forward_step(*s));
  loop.add_step(peer_pass_step(*s, hard_nat_gate_hook(s)));
  loop.run();
}

}  // namespace torvane::quenlet
