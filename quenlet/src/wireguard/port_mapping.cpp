/*
 * Keeps the gateway's port mappings renewed and lets relay serving follow from them. Each run goes
 * in one direction: the UDP mapping decides whether to serve, the relay server supplies the local
 * port for the TCP mapping, and that mapping's external port feeds the self-probe. What was
 * obtained is recorded in OwnedMappings, so that replaced or lost entries can be removed at the
 * gateway and the rest released together.
 */
#include "quenlet/src/wireguard/port_mapping.h"

#include <limits>
#include <utility>

#include "quenlet/src/natpmp.h"

namespace torvane::quenlet {
namespace {

// Saturates, because a wrap to 0 would drop a long streak below the demotion limit again.
void bump(uint32_t& streak) {
  if (streak != std::numeric_limits<uint32_t>::max()) ++streak;
}

std::string demote_text(uint32_t streak) {
  return std::to_string(streak) + "/" + std::to_string(kMappingDemoteAfter) + " before demote";
}

}  // namespace

const char* map_method_name(MapMethod m) {
  switch (m) {
    case MapMethod::NatPmp: return "nat-pmp";
    case MapMethod::Upnp: return "upnp";
    default: return "none";
  }
}

bool same_gateway_entry(const OwnedMapping& a, const OwnedMapping& b) {
  if (a.method != b.method || a.proto != b.proto) return false;
  // A NAT-PMP mapping is the gateway's entry for our internal port, a UPnP one its entry for
  // the external port; renewing either may change the other port without a second entry.
  if (a.method == MapMethod::NatPmp) return a.natpmp_gateway == b.natpmp_gateway && a.internal_port == b.internal_port;
  return a.igd == b.igd && a.external_port == b.external_port;
}

// Stores `m` and returns the displaced mapping only when it is a different gateway entry. A
// NAT-PMP renewal that changes just the external port returns nothing, since unmapping the old
// record would delete the renewed entry; a UPnP mapping that moves from external port 40000 to
// 40001 returns the old one.
std::optional<OwnedMapping> OwnedMappings::put(const OwnedMapping& m) {
  std::lock_guard lk(mu_);
  auto& slot = m.proto == MapProtocol::Udp ? udp_ : tcp_;
  std::optional<OwnedMapping> old;
  if (slot && !same_gateway_entry(*slot, m)) old = slot;
  slot = m;
  return old;
}

std::optional<OwnedMapping> OwnedMappings::take(MapProtocol proto) {
  std::lock_guard lk(mu_);
  return std::exchange(proto == MapProtocol::Udp ? udp_ : tcp_, std::nullopt);
}

// Empties both slots under one lock, so a mapping is handed out for release only once.
std::vector<OwnedMapping> OwnedMappings::take_all() {
  std::lock_guard lk(mu_);
  std::vector<OwnedMapping> all;
  if (udp_) all.push_back(*std::exchange(udp_, std::nullopt));
  if (tcp_) all.push_back(*std::exchange(tcp_, std::nullopt));
  return all;
}

// A UPnP mapping recorded without its gateway is passed over, as there is nothing to address the
// request to.
void unmap_at_gateway(const OwnedMapping& m, std::chrono::milliseconds wait) {
  if (m.method == MapMethod::NatPmp)
    natpmp_unmap(m.natpmp_gateway, m.proto, m.internal_port, wait);
  else if (m.method == MapMethod::Upnp && m.igd)
    upnp_unmap(*m.igd, m.internal_port, m.external_port, m.proto, wait);
}

// Unmapping works on the records already taken out, so the lock is not held during gateway calls.
// With an empty `unmap` the records are still forgotten.
void release_port_mappings(OwnedMappings& owned, const UnmapFn& unmap) {
  for (const auto& m : owned.take_all())
    if (unmap) unmap(m);
}

PortMapSupervisor::PortMapSupervisor(PortMapState state, PortMapOps ops, RelayServingOps relay, LogSink log,
                                     std::shared_ptr<OwnedMappings> owned)
    : st_(std::move(state)),
      ops_(std::move(ops)),
      relay_(std::move(relay)),
      log_(std::move(log)),
      owned_(std::move(owned)) {}

// Tries NAT-PMP first, which needs the gateway's address, then UPnP, which is tried even without
// one. The method reads Upnp after a failed attempt too, so callers check result.ok first. When
// mapping is not allowed, no request is made.
PortMapSupervisor::Attempt PortMapSupervisor::attempt(MapProtocol proto, bool allowed,
                                                      const std::optional<Ipv4Addr>& gw, uint16_t internal,
                                                      uint16_t external) {
  Attempt a;
  if (!allowed) return a;
  if (gw) {
    a.result = ops_.natpmp_map(*gw, proto, internal, external);
    if (a.result.ok) {
      a.method = MapMethod::NatPmp;
      return a;
    }
  }
  a.result = ops_.upnp_map(gw, proto, internal, external);
  a.method = MapMethod::Upnp;
  return a;
}

// Brings the ownership record in line with the attempt. A failure with `mapped` still true keeps
// the record, because the old entry may live on at the gateway and must stay releasable; with
// `mapped` false it is taken out and unmapped.
void PortMapSupervisor::keep_owned(const Attempt& a, MapProtocol proto, uint16_t internal,
                                   const std::optional<Ipv4Addr>& gw, bool mapped) {
  std::optional<OwnedMapping> gone;
  if (a.result.ok) {
    OwnedMapping m;
    m.method = a.method;
    m.proto = proto;
    m.internal_port = internal;
    m.external_port = a.result.external_port;
    if (a.method == MapMethod::NatPmp && gw) m.natpmp_gateway = *gw;
    if (a.method == MapMethod::Upnp && ops_.upnp_gateway) m.igd = ops_.upnp_gateway();
    gone = owned_->put(m);
  } else if (!mapped) {
    gone = owned_->take(proto);
  }
  if (gone && ops_.unmap) ops_.unmap(*gone);
}

// Does one maintenance pass. `kicked` removes the tolerance for failed renewals: a held port is
// then given up on the first failure.
void PortMapSupervisor::run(MaintInstant now, bool kicked) {
  const bool allowed = ops_.port_mapping_allowed();
  const std::optional<Ipv4Addr> gw = ops_.default_gateway_v4();

  // The WireGuard UDP port.
  const uint16_t port = st_.udp_port;
  const Attempt udp = attempt(MapProtocol::Udp, allowed, gw, port, port);
  auto udp_mapping = st_.udp_mapping.lock();
  const bool held_before = udp_mapping->has_value();
  std::optional<uint16_t> udp_next;
  if (udp.result.ok) {
    udp_streak_ = 0;
    udp_next = udp.result.external_port;
    no_mapping_.reset();
  } else {
    bump(udp_streak_);
    // Keeps the old port through short outages: if the limit were 3, failures one and two would
    // keep it and the third would give it up.
    if (held_before && !kicked && udp_streak_ < kMappingDemoteAfter) {
      log("data_plane: port mapping renewal failed (" + demote_text(udp_streak_) +
          ") — upnp: " + ops_.upnp_take_last_attempt());
      udp_next = *udp_mapping;
    }
    if (allowed && !held_before && no_mapping_.allow(now))
      log("data_plane: no port mapping yet (gateway " + (gw ? to_string(*gw) : std::string("none")) +
          "; nat-pmp: no answer; upnp: " + ops_.upnp_take_last_attempt() + ")");
  }
  // True only while an old port is kept although its renewal failed.
  st_.udp_grace.store(udp_next.has_value() && !udp.result.ok);
  // Compares the optionals, so renewing the same port logs nothing, while a changed external port
  // is logged as a new grant.
  if (udp_next != *udp_mapping) {
    if (udp_next)
      log(std::string("data_plane: ") + map_method_name(udp.method) +
          " mapping granted, external UDP :" + std::to_string(*udp_next));
    else
      log("data_plane: port mapping lost (nat-pmp no answer; upnp: " + ops_.upnp_take_last_attempt() + ")");
    *udp_mapping = udp_next;
  }
  keep_owned(udp, MapProtocol::Udp, port, gw, udp_next.has_value());

  // Relay serving.
  const bool wanted = udp_next.has_value() && !relay_.serving_disabled() && relay_.has_allowlist();
  // The exchange returns the previous value, so an unchanged decision neither logs nor touches the
  // server.
  if (st_.serving_on.exchange(wanted) != wanted) {
    log(wanted ? "data_plane: relay serving ON (reachable — acting as personal relay)"
               : "data_plane: relay serving OFF (no inbound mapping or no allowlist)");
    if (!wanted) {
      relay_.stop_server();
    } else if (!relay_.server()) {
      RelayStartOutcome o = relay_.start_server();
      if (o.cert_error)
        log("data_plane: relay cert generation failed: " + *o.cert_error);
      else if (o.start_error)
        log("data_plane: 443 disguise server failed to start: " + *o.start_error);
    }
  }

  // External TCP 443 towards the relay server.
  const std::optional<RelayServerInfo> server = relay_.server();
  // Asked for only after the serving step, which may just have started or stopped the server.
  Attempt tcp;
  if (server) tcp = attempt(MapProtocol::Tcp, allowed, gw, server->local_port, 443);
  const std::optional<SocketAddr> reflexive = relay_.reflexive();
  std::optional<uint16_t> tcp_next;
  {
    auto tcp443_mapping = st_.tcp443_mapping.lock();
    const bool tcp_held = tcp443_mapping->has_value();
    if (tcp.result.ok) {
      tcp_streak_ = 0;
      tcp_next = tcp.result.external_port;
    } else {
      bump(tcp_streak_);
      // The tolerance also needs a server: once it has stopped, a failure drops the held port in
      // the same pass and keep_owned releases the entry.
      if (server && tcp_held && !kicked && tcp_streak_ < kMappingDemoteAfter) {
        log("data_plane: TCP:443 mapping renewal failed (" + demote_text(tcp_streak_) +
            ") — upnp: " + ops_.upnp_take_last_attempt());
        tcp_next = *tcp443_mapping;
      }
    }
    if (tcp_next != *tcp443_mapping) {
      if (tcp_next)
        log("data_plane: TCP:443 disguise mapping granted, external :" + std::to_string(*tcp_next));
      else if (server)
        log("data_plane: TCP:443 disguise mapping failed (nat-pmp no answer; upnp: " + ops_.upnp_take_last_attempt() +
            ") — 443 relay not reachable");
      *tcp443_mapping = tcp_next;
      no_443_.reset();
    } else if (!tcp_next && server && no_443_.allow(now)) {
      log("data_plane: no external TCP:443 for the disguise (local :" + std::to_string(server->local_port) +
          ") — upnp: " + ops_.upnp_take_last_attempt());
    }
  }
  keep_owned(tcp, MapProtocol::Tcp, server ? server->local_port : 0, gw, tcp_next.has_value());

  // The self-probe of the external endpoint.
  std::optional<Snapshot> snap;
  // Pairs the reflexive IP with the mapped external port, not the local one, since the probe is to
  // test the outside endpoint.
  if (server && reflexive && tcp_next) snap = Snapshot{SocketAddr{reflexive->ip, *tcp_next}, server->cert_fp};
  if (!snap) {
    // Without a complete endpoint an earlier success no longer counts. Clearing reported_ lets the
    // same endpoint be probed at once when it returns.
    st_.self_probe_ok->store(false);
    reported_.reset();
    return;
  }
  // An unchanged endpoint and fingerprint wait out the interval; a change in either goes on to a
  // probe right away.
  if (reported_ && *reported_ == *snap && now - reported_at_ < kSelfProbeReportEvery) return;
  if (!relay_.self_probe) return;
  bool idle = false;
  // Claims the flag before reported_ is written, so a pass that finds a probe still running leaves
  // reported_ alone and a later pass tries again.
  if (!probe_busy_->compare_exchange_strong(idle, true)) return;
  reported_ = snap;
  reported_at_ = now;
  // The body captures copies rather than `this`, so the probe thread does not reach into the
  // supervisor.
  auto busy = probe_busy_;
  auto ok = st_.self_probe_ok;
  auto probe = relay_.self_probe;
  auto body = [busy, ok, probe, snap = *snap] {
    ok->store(probe(snap.endpoint, snap.fp));
    busy->store(false);
  };
  // If the thread did not start, the body never clears the flag; left set, it would block later
  // probes, so both marks are undone here.
  if (auto st = relay_.spawn("relay-self-probe", std::move(body)); !st) {
    log("data_plane: could not start the relay self-probe thread: " + st.error() + " (retried at the next refresh)");
    reported_.reset();
    probe_busy_->store(false);
  }
}

}  // namespace torvane::quenlet
