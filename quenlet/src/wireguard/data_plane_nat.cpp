/*
 * Connects the port-mapping supervisor and the hard-NAT gate to the data plane's shared state
 * through small callback objects. Each of the two factory functions builds its long-lived object
 * once and returns a closure that owns it, so what it remembers lasts from one call to the next.
 * The closures also hold the shared state, as do the jobs handed to side threads, which keeps the
 * flags they point at alive. Mappings recorded while the refresh runs are given back at stop
 * through the same owned_mappings.
 */
#include "quenlet/src/wireguard/data_plane_nat.h"

#include <system_error>
#include <thread>

#include "common/thread_util.h"
#include "quenlet/src/ice/hard_nat_probe.h"
#include "quenlet/src/natpmp.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/upnp.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/hard_nat_gate.h"
#include "quenlet/src/wireguard/port_mapping.h"
#include "quenlet/src/wireguard/session.h"

namespace torvane::quenlet {
namespace {

constexpr auto kUnmapAtStopWait = std::chrono::milliseconds(1000);

}  // namespace

// The callbacks read net_config and the hooks through s at the time they run, so a missing
// net_config simply means port mapping is not allowed and no gateway is known. Since the returned
// function owns a reference to s, storing it inside the shared state would form a cycle that never
// frees.
std::function<void(const MaintenanceTick&)> port_mapping_refresh(const DataPlaneSharedPtr& s) {
  PortMapOps ops;
  ops.port_mapping_allowed = [s] { return s->net_config && s->net_config->port_mapping_enabled(); };
  ops.default_gateway_v4 = [s]() -> std::optional<Ipv4Addr> {
    return s->net_config ? s->net_config->default_gateway_v4() : std::nullopt;
  };
  ops.natpmp_map = [](const Ipv4Addr& gw, MapProtocol p, uint16_t in, uint16_t ex) {
    return p == MapProtocol::Udp ? natpmp_map_udp(gw, in, ex) : natpmp_map_tcp(gw, in, ex);
  };
  ops.upnp_map = [](const std::optional<Ipv4Addr>& hint, MapProtocol p, uint16_t in, uint16_t ex) {
    return p == MapProtocol::Udp ? upnp_map_udp(hint, in, ex) : upnp_map_tcp(hint, in, ex);
  };
  ops.upnp_take_last_attempt = [] { return upnp_take_last_attempt(); };
  ops.upnp_gateway = [] { return upnp_cached_gateway(); };
  ops.unmap = [](const OwnedMapping& m) { unmap_at_gateway(m, kNatPmpWait); };

  RelayServingOps relay;
  relay.serving_disabled = [] { return relay_serving_disabled(); };
  // Tests presence, not content: an allowlist that is set but empty still gives true.
  relay.has_allowlist = [s] { return s->relay.hub.with([](const RelayHub& h) { return h.allowlist().has_value(); }); };
  // The TLS relay server comes through the hooks; without them relay serving runs no server.
  relay.server = [s]() -> std::optional<RelayServerInfo> {
    return s->hooks.relay_server ? s->hooks.relay_server() : std::nullopt;
  };
  relay.start_server = [s] {
    RelayStartOutcome o;
    if (s->hooks.relay_server_start) o = s->hooks.relay_server_start();
    auto info = s->hooks.relay_server ? s->hooks.relay_server() : std::nullopt;
    // The fingerprint comes from asking for the server again, not from the start outcome, so a
    // start that leaves no server running clears the old one.
    s->relay.server_cert_fp.set(info ? std::optional(info->cert_fp) : std::nullopt);
    return o;
  };
  relay.stop_server = [s] {
    if (s->hooks.relay_server_stop) s->hooks.relay_server_stop();
    s->relay.server_cert_fp.set(std::nullopt);
  };
  relay.reflexive = [s] { return s->mapping.reflexive.get(); };
  if (s->hooks.relay_self_probe) relay.self_probe = s->hooks.relay_self_probe;
  relay.spawn = [s](const std::string& name, std::function<void()> body) {
    return dp_detail::spawn_side(*s, name, std::move(body));
  };

  // These are positional, so their order must match PortMapState. The self-probe flag is a plain
  // member of the shared state; the aliasing pointer targets it while counting as an owner of the
  // whole state.
  PortMapState st{s->mapping.udp,
                  s->udp_mapping_grace,
                  s->relay_serving_on,
                  s->mapping.tcp443,
                  std::shared_ptr<std::atomic<bool>>(s, &s->relay_self_probe_ok),
                  s->udp_port};
  auto sup = std::make_shared<PortMapSupervisor>(
      std::move(st), std::move(ops), std::move(relay), [s](std::string_view l) { s->log_line(std::string(l)); },
      s->owned_mappings);
  return [sup](const MaintenanceTick& t) { sup->run(t.now, t.kicked); };
}

namespace {

struct GateOps {
  DataPlaneSharedPtr s;
  // There is one flag per kind for the whole data plane, not per peer: a burst and a punch may
  // overlap, but a second punch has to wait for the first, whichever peer it is for.
  std::shared_ptr<std::atomic<bool>> flag(HardNatKind k) {
    return std::shared_ptr<std::atomic<bool>>(s, k == HardNatKind::Burst ? &s->burst_busy : &s->punch_busy);
  }
  // The exchange succeeds only from false, so of two simultaneous callers exactly one gets true;
  // the loser leaves the flag set.
  bool claim(HardNatKind k) {
    bool idle = false;
    return flag(k)->compare_exchange_strong(idle, true);
  }
  // Stores unconditionally, so only the holder of a successful claim may call it.
  void unclaim(HardNatKind k) { flag(k)->store(false); }
  Status spawn(HardNatKind k, const HardNatStart& start) {
    const std::string vid = std::to_string(start.virtual_id);
    if (k == HardNatKind::Burst) {
      BurstJob job{start.datagram, start.target, start.attempt, start.virtual_id, s->socket, flag(k), s->log};
      return dp_detail::spawn_side(*s, "burst-" + vid,
                                   [job = std::move(job)]() mutable { hard_nat_burst_thread(std::move(job)); });
    }
    PunchJob job;
    job.datagram = start.datagram;
    job.target = start.target;
    job.hold = start.hold;
    job.attempt = start.attempt;
    job.virtual_id = start.virtual_id;
    job.stop = std::shared_ptr<std::atomic<bool>>(s, &s->stop);
    job.busy = flag(k);
    job.log = s->log;
    // The callbacks capture this copy and not the GateOps object, which is a local of the gate
    // hook and may be gone while the punch thread still runs.
    auto shared = s;
    const uint32_t peer = start.virtual_id;
    job.ops.deliver = [shared](const uint8_t* d, size_t len, const SocketAddr& src, const UdpSocketPtr& sock) {
      uint64_t delivered = 0;
      handle_peer_datagram(*shared, d, len, src, sock, true, delivered);
    };
    job.ops.peer_uses = [shared, peer](const UdpSocketPtr& sock) { return punched_socket_in_use(*shared, peer, sock); };
    job.ops.bind = [] { return udp_bind_for_path(0); };
    job.ops.map_target = [](const SocketAddr& a) { return nat64_map_target(a); };
    job.ops.plain = [](const SocketAddr& a) { return nat64_sockaddr(a); };
    return dp_detail::spawn_side(*s, "punch-" + vid,
                                 [job = std::move(job)]() mutable { hard_nat_punch(std::move(job)); });
  }
  void log(std::string line) { s->log_line(line); }
};

}  // namespace

std::function<void(PeerEntry&)> hard_nat_gate_hook(const DataPlaneSharedPtr& s) {
  auto gate = std::make_shared<HardNatGate>();
  return [s, gate](PeerEntry& p) {
    // The initiation in flight: the probe's own, or the timers' retry when that was sent less
    // than the rekey timeout ago and the probe got none (the usual case while a peer is
    // pathless, as the retries come every 5 s). A response can only answer this one.
    auto initiation = p.session ? p.session->initiation_in_flight() : std::nullopt;
    // Also covers a peer without a session: with nothing in flight, no response could come back
    // through a punched hole.
    if (!initiation) return;
    std::vector<StunObservation> obs;
    obs = s->stun.observations.get();
    GateOps ops{s};
    gate->run(p, obs, *initiation, DpClock::now(), ops);
  };
}

std::optional<std::string> punched_socket_event_line(const PeerEntry& p, PathEvent event, const SocketAddr& src,
                                                     const UdpBind& sock) {
  if (event == PathEvent::Adopted) {
    // An unreadable local address is logged as port 0 and does not suppress the line.
    auto local = sock.local_addr();
    return punched_adopted_line(p.virtual_id, local ? local->port : 0, src);
  }
  if (event == PathEvent::Released) return punched_released_line(p.virtual_id, src);
  return std::nullopt;
}

void release_data_plane_mappings(DataPlaneShared& s) {
  if (!s.owned_mappings) return;
  release_port_mappings(*s.owned_mappings, [](const OwnedMapping& m) { unmap_at_gateway(m, kUnmapAtStopWait); });
}

}  // namespace torvane::quenlet
