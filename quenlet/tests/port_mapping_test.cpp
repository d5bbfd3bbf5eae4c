// The port-mapping refresh with scripted gateways: the grant, the grace of two failed renewals,
// the loss (at once when kicked), relay serving following the mapping, the allowlist and the
// switch, the TCP 443 mapping of the relay server, the self-probe trigger, and the removal of
// mappings that are no longer wanted.
#include "quenlet/src/wireguard/port_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

const Ipv4Addr kGw{{192, 168, 1, 1}};
constexpr PortMapResult kFail{};
PortMapResult ok(uint16_t port) { return {true, port}; }

// Drives a real PortMapSupervisor with scripted callbacks. Tests set the answers, call refresh()
// and then read the recorded calls, lines and removals. The callbacks capture this, so a Rig must
// stay where it was built.
struct Rig {
  // The supervisor's state refers to these members rather than copying them, so a test sees the
  // outcome of a refresh directly here.
  Guarded<std::optional<uint16_t>> udp, tcp;
  std::atomic<bool> grace{false}, serving{false};
  std::shared_ptr<std::atomic<bool>> probe_ok = std::make_shared<std::atomic<bool>>(false);

  bool allowed = true;
  std::optional<Ipv4Addr> gw = kGw;
  // Answers by protocol and method. Each one is a plain PortMapResult until a test sets it.
  PortMapResult natpmp_udp, upnp_udp, natpmp_tcp, upnp_tcp;
  std::vector<std::string> calls;
  bool disabled = false, allowlist = true;
  std::optional<RelayServerInfo> server;
  RelayStartOutcome start_outcome;
  int starts = 0, stops = 0;
  std::optional<SocketAddr> reflexive = SocketAddr::v4(Ipv4Addr{{11, 0, 0, 2}}, 51820);
  std::vector<SocketAddr> probed;
  bool spawn_fails = false;
  // Thread bodies are stored here and run only in finish_threads(), so a test decides how long a
  // self-probe stays pending.
  std::vector<std::function<void()>> threads;
  std::vector<OwnedMapping> unmapped;
  std::vector<std::string> lines;
  std::shared_ptr<OwnedMappings> owned = std::make_shared<OwnedMappings>();
  // A hand-driven clock: refresh() moves it by 30 s, and tests add more to pass a throttle without
  // sleeping.
  MaintInstant now = MaintInstant(1000s);
  // Declared last and so destroyed first, while everything its callbacks use still exists.
  std::unique_ptr<PortMapSupervisor> sup;

  Rig() {
    PortMapOps ops;
    ops.port_mapping_allowed = [this] { return allowed; };
    ops.default_gateway_v4 = [this] { return gw; };
    ops.natpmp_map = [this](const Ipv4Addr&, MapProtocol p, uint16_t in, uint16_t ex) {
      // Recorded as method, protocol, internal and external port, for example "nat-pmp UDP
      // 51820->51820", so tests can check both which attempts were made and their order.
      calls.push_back("nat-pmp " + std::string(map_protocol_name(p)) + " " + std::to_string(in) + "->" +
                      std::to_string(ex));
      return p == MapProtocol::Udp ? natpmp_udp : natpmp_tcp;
    };
    ops.upnp_map = [this](const std::optional<Ipv4Addr>& hint, MapProtocol p, uint16_t in, uint16_t ex) {
      calls.push_back("upnp " + std::string(map_protocol_name(p)) + " " + std::to_string(in) + "->" +
                      std::to_string(ex) + (hint ? "" : " no hint"));
      return p == MapProtocol::Udp ? upnp_udp : upnp_tcp;
    };
    ops.upnp_take_last_attempt = [] { return std::string("last"); };
    ops.upnp_gateway = [] { return IgdService{"http://192.168.1.1:5000/ctl", "urn:x:WANIPConnection:1"}; };
    ops.unmap = [this](const OwnedMapping& m) { unmapped.push_back(m); };
    RelayServingOps relay;
    relay.serving_disabled = [this] { return disabled; };
    relay.has_allowlist = [this] { return allowlist; };
    relay.start_server = [this] {
      ++starts;
      // Each start gets its own port: the first start gives 40002, the local port seen in the
      // expected TCP calls. With a scripted error no server appears.
      if (!start_outcome.cert_error && !start_outcome.start_error)
        server = RelayServerInfo{uint16_t(40001 + starts), {1}};
      return start_outcome;
    };
    relay.stop_server = [this] {
      ++stops;
      server.reset();
    };
    relay.server = [this] { return server; };
    relay.reflexive = [this] { return reflexive; };
    relay.self_probe = [this](const SocketAddr& ep, const std::array<uint8_t, 32>&) {
      probed.push_back(ep);
      return true;
    };
    relay.spawn = [this](const std::string&, std::function<void()> body) -> Status {
      if (spawn_fails) return fail("Resource temporarily unavailable");
      threads.push_back(std::move(body));
      return {};
    };
    // The owned list is shared with the supervisor, so a test can release the mappings itself, as
    // a tunnel stop does.
    sup = std::make_unique<PortMapSupervisor>(
        PortMapState{udp, grace, serving, tcp, probe_ok, 51820}, std::move(ops), std::move(relay),
        [this](std::string_view l) { lines.emplace_back(l); }, owned);
  }
  // One refresh; its lines.
  std::vector<std::string> refresh(bool kicked = false) {
    // Clears only lines and calls. The removals in unmapped, the start and stop counts and the
    // probed endpoints add up over the whole test. The clock moves after the run, so the first
    // refresh happens at 1000 s and the second at 1030 s.
    lines.clear();
    calls.clear();
    sup->run(now, kicked);
    now += 30s;
    return lines;
  }
  // Runs the stored bodies on the test's own thread, so their results are visible as soon as this
  // returns.
  void finish_threads() {
    for (auto& t : threads) t();
    threads.clear();
  }
  // Grants UDP through NAT-PMP alone and TCP 443 through UPnP alone. The other two answers are
  // left as they are, so the TCP mapping has to fall back from one method to the other.
  void gateway_answers(bool yes) {
    natpmp_udp = yes ? ok(51820) : kFail;
    upnp_tcp = yes ? ok(443) : kFail;
  }
};

// Matches a whole line, not a part of it.
bool has(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

const std::string kGranted = "data_plane: nat-pmp mapping granted, external UDP :51820";
const std::string kOn = "data_plane: relay serving ON (reachable — acting as personal relay)";
const std::string kOff = "data_plane: relay serving OFF (no inbound mapping or no allowlist)";
const std::string kTcpGranted = "data_plane: TCP:443 disguise mapping granted, external :443";

TEST(PortMapping, GrantThenTwoGraceRenewalsThenLoss) {
  Rig r;
  r.gateway_answers(true);
  EXPECT_EQ(r.refresh(), (std::vector<std::string>{kGranted, kOn, kTcpGranted}));
  // The TCP attempts come after the UDP grant, since that grant turns serving on and starts the
  // server whose port 40002 is mapped. NAT-PMP is tried first, and UPnP follows because it failed.
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"nat-pmp UDP 51820->51820", "nat-pmp TCP 40002->443", "upnp TCP 40002->443"}));
  EXPECT_EQ(r.udp.get(), 51820);
  EXPECT_EQ(r.tcp.get(), 443);
  EXPECT_TRUE(r.serving.load());

  r.gateway_answers(false);
  // The UDP and the TCP mapping each count their own failed renewals. Both are still held after
  // this one.
  EXPECT_EQ(r.refresh(),
            (std::vector<std::string>{"data_plane: port mapping renewal failed (1/3 before demote) — upnp: last",
                                      "data_plane: TCP:443 mapping renewal failed (1/3 before demote) — upnp: last"}));
  EXPECT_TRUE(r.grace.load());
  EXPECT_TRUE(has(r.refresh(), "data_plane: port mapping renewal failed (2/3 before demote) — upnp: last"));
  // Back again at the same port: no new grant line, nothing was dropped.
  r.gateway_answers(true);
  // The success also resets the failure count. Without that, the next failure would be the third
  // and would drop the mapping two refreshes too early.
  EXPECT_EQ(r.refresh(), std::vector<std::string>{});
  EXPECT_FALSE(r.grace.load());
  EXPECT_TRUE(r.unmapped.empty());

  r.gateway_answers(false);
  r.refresh();
  r.refresh();
  auto lines = r.refresh();
  // Third failure in a row: the UDP mapping goes, serving goes off with it and the server stops,
  // all within one refresh.
  EXPECT_EQ(lines, (std::vector<std::string>{"data_plane: port mapping lost (nat-pmp no answer; upnp: last)", kOff}));
  EXPECT_EQ(r.udp.get(), std::nullopt);
  EXPECT_EQ(r.tcp.get(), std::nullopt);  // no server any more: cleared without a line
  EXPECT_FALSE(r.serving.load());
  EXPECT_EQ(r.stops, 1);
  // Both mappings are removed at the gateway (best effort).
  ASSERT_EQ(r.unmapped.size(), 2u);
  EXPECT_EQ(r.unmapped[0].method, MapMethod::NatPmp);
  EXPECT_EQ(r.unmapped[0].natpmp_gateway, kGw);
  EXPECT_EQ(r.unmapped[1].method, MapMethod::Upnp);
  EXPECT_EQ(r.unmapped[1].proto, MapProtocol::Tcp);
  EXPECT_EQ(r.unmapped[1].internal_port, 40002);
}

// The same failure that would only start the grace in a normal refresh ends the mapping when
// kicked, and the grace flag stays clear.
TEST(PortMapping, KickedFailureDropsAtOnce) {
  Rig r;
  r.gateway_answers(true);
  r.refresh();
  r.gateway_answers(false);
  auto lines = r.refresh(true);
  EXPECT_TRUE(has(lines, "data_plane: port mapping lost (nat-pmp no answer; upnp: last)"));
  EXPECT_TRUE(has(lines, kOff));
  EXPECT_FALSE(r.grace.load());
}

TEST(PortMapping, AnotherPortIsGrantedAgainWithoutRemovingTheEntry) {
  Rig r;
  r.natpmp_udp = ok(51820);
  r.refresh();
  r.natpmp_udp = ok(61000);
  EXPECT_TRUE(has(r.refresh(), "data_plane: nat-pmp mapping granted, external UDP :61000"));
  EXPECT_TRUE(r.unmapped.empty());  // the same NAT-PMP entry, renewed
  // A switch to UPnP gives up the NAT-PMP entry.
  r.natpmp_udp = kFail;
  r.upnp_udp = ok(51820);
  // NAT-PMP fails and UPnP succeeds in the same refresh, so this is a change of method and not a
  // failed renewal: no grace is used, and the old entry is removed.
  EXPECT_TRUE(has(r.refresh(), "data_plane: upnp mapping granted, external UDP :51820"));
  ASSERT_EQ(r.unmapped.size(), 1u);
  EXPECT_EQ(r.unmapped[0].method, MapMethod::NatPmp);
}

TEST(PortMapping, NoGatewayTriesOnlyUpnpAndLogsTheFirstFailure) {
  Rig r;
  r.gw.reset();
  r.allowlist = false;
  EXPECT_EQ(r.refresh(),
            std::vector<std::string>{"data_plane: no port mapping yet (gateway none; nat-pmp: no answer; upnp: last)"});
  // NAT-PMP needs the gateway's address, so it is skipped. UPnP can search for a gateway and is
  // called without a hint.
  EXPECT_EQ(r.calls, std::vector<std::string>{"upnp UDP 51820->51820 no hint"});
  EXPECT_EQ(r.refresh(), std::vector<std::string>{});  // throttled for 600 s
  // The first failure was logged at 1000 s and the clock stands at 1060 s. Adding 600 s puts the
  // next refresh at 1660 s, past the throttle.
  r.now += 600s;
  EXPECT_EQ(r.refresh().size(), 1u);

  // With port mapping not allowed, neither client is called and nothing is logged.
  Rig off;
  off.allowed = false;
  EXPECT_EQ(off.refresh(), std::vector<std::string>{});
  EXPECT_TRUE(off.calls.empty());
}

TEST(PortMapping, RelayServingFollowsMappingAllowlistAndSwitch) {
  Rig r;
  EXPECT_FALSE(has(r.refresh(), kOn));  // allowlist but no mapping
  EXPECT_EQ(r.starts, 0);
  r.gateway_answers(true);
  EXPECT_TRUE(has(r.refresh(), kOn));  // the mapping turns it on and starts the server at once
  EXPECT_EQ(r.starts, 1);
  // A renewal that changes nothing is silent.
  EXPECT_EQ(r.refresh(), std::vector<std::string>{});
  r.disabled = true;
  auto lines = r.refresh();
  EXPECT_TRUE(has(lines, kOff));
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.tcp.get(), std::nullopt);
  // The switch affects serving alone: the UDP mapping is still held, so the TCP entry is the one
  // removal.
  ASSERT_EQ(r.unmapped.size(), 1u);  // the 443 mapping is no longer wanted
  EXPECT_EQ(r.unmapped[0].proto, MapProtocol::Tcp);
  r.disabled = false;
  r.allowlist = false;
  // Turning the switch back on is not enough; the allowlist is needed as well.
  EXPECT_FALSE(has(r.refresh(), kOn));
}

// One row fails at the certificate, the other at the server start. In both, serving still counts
// as on, because it follows the mapping and the allowlist and not the server.
TEST(PortMapping, ServerStartFailuresAreLoggedAndLeaveNoServer) {
  struct Case {
    RelayStartOutcome outcome;
    std::string line;
  } cases[] = {
      {{std::string("bad key"), std::nullopt}, "data_plane: relay cert generation failed: bad key"},
      {{std::nullopt, std::string("Address already in use (os error 98)")},
       "data_plane: 443 disguise server failed to start: Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.start_outcome = c.outcome;
    r.gateway_answers(true);
    auto lines = r.refresh();
    EXPECT_TRUE(has(lines, kOn));
    EXPECT_TRUE(has(lines, c.line)) << c.line;
    EXPECT_TRUE(r.serving.load());
    // No server: no TCP attempt, and no retry before the next change from off to on.
    EXPECT_EQ(r.calls, std::vector<std::string>{"nat-pmp UDP 51820->51820"});
    r.refresh();
    // Serving stayed on through the second refresh, so there was no change from off to on and no
    // second start.
    EXPECT_EQ(r.starts, 1);
  }
}

TEST(PortMapping, NoExternal443IsLoggedWhileTheServerRuns) {
  Rig r;
  r.natpmp_udp = ok(51820);
  auto lines = r.refresh();
  EXPECT_TRUE(has(lines, "data_plane: no external TCP:443 for the disguise (local :40002) — upnp: last"));
  // The same failure 30 s later is not logged again.
  EXPECT_FALSE(has(r.refresh(), "data_plane: no external TCP:443 for the disguise (local :40002) — upnp: last"));
  // A held 443 mapping that fails three times while the server runs.
  r.upnp_tcp = ok(443);
  r.refresh();
  r.upnp_tcp = kFail;
  // A kick skips the grace, so this one failure ends the held 443 mapping. The UDP mapping is
  // still granted and the server keeps running, so the loss gets a line of its own; when the
  // server stops as well, the mapping is cleared silently.
  r.refresh(true);
  EXPECT_TRUE(
      has(r.lines,
          "data_plane: TCP:443 disguise mapping failed (nat-pmp no answer; upnp: last) — 443 relay not reachable"));
}

TEST(PortMapping, SelfProbeRunsWhenTheEndpointChangesAndOneAtATime) {
  Rig r;
  r.gateway_answers(true);
  r.refresh();
  ASSERT_EQ(r.threads.size(), 1u);
  EXPECT_TRUE(r.sup->self_probe_busy());
  r.reflexive = SocketAddr::v4(Ipv4Addr{{11, 0, 0, 3}}, 51820);
  r.refresh();
  EXPECT_EQ(r.threads.size(), 1u);  // still running: nothing new
  r.finish_threads();
  EXPECT_TRUE(r.probe_ok->load());
  // The pending probe kept the endpoint it was started with, although the reflexive address has
  // changed since.
  EXPECT_EQ(r.probed, std::vector<SocketAddr>{SocketAddr::v4(Ipv4Addr{{11, 0, 0, 2}}, 443)});
  r.refresh();  // the changed endpoint is reported now
  ASSERT_EQ(r.threads.size(), 1u);
  r.finish_threads();
  EXPECT_EQ(r.probed.back(), SocketAddr::v4(Ipv4Addr{{11, 0, 0, 3}}, 443));
  r.refresh();  // unchanged and recent
  EXPECT_TRUE(r.threads.empty());
  // The last probe was started at 1060 s. The clock stands at 1120 s and goes to 1420 s, which is
  // 360 s later.
  r.now += 300s;
  r.refresh();  // reported again after 300 s
  EXPECT_EQ(r.threads.size(), 1u);
  r.finish_threads();

  r.reflexive.reset();
  r.refresh();
  // Without a reflexive address there is no endpoint to vouch for, so the earlier success is
  // withdrawn.
  EXPECT_FALSE(r.probe_ok->load());
}

TEST(PortMapping, SelfProbeThreadThatCannotStartIsRetried) {
  Rig r;
  r.gateway_answers(true);
  r.spawn_fails = true;
  EXPECT_TRUE(has(r.refresh(),
                  "data_plane: could not start the relay self-probe thread: Resource temporarily "
                  "unavailable (retried at the next refresh)"));
  // The busy mark must be cleared when the thread does not start; no body will run to clear it,
  // and later probes would be held back.
  EXPECT_FALSE(r.sup->self_probe_busy());
  r.spawn_fails = false;
  r.refresh();
  // The endpoint is the same as before and is still probed, so a failed start does not count as
  // reported.
  EXPECT_EQ(r.threads.size(), 1u);
  r.finish_threads();
}

// Releasing empties the shared list, UDP entry first, so a second release finds nothing and
// removes no mapping twice.
TEST(PortMapping, TunnelStopReleasesEveryMapping) {
  Rig r;
  r.gateway_answers(true);
  r.refresh();
  std::vector<OwnedMapping> gone;
  release_port_mappings(*r.owned, [&](const OwnedMapping& m) { gone.push_back(m); });
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].proto, MapProtocol::Udp);
  EXPECT_EQ(gone[1].proto, MapProtocol::Tcp);
  // A UPnP entry carries the gateway service that granted it, so the removal needs no new search.
  EXPECT_EQ(gone[1].igd->control_url, "http://192.168.1.1:5000/ctl");
  release_port_mappings(*r.owned, [&](const OwnedMapping& m) { gone.push_back(m); });
  EXPECT_EQ(gone.size(), 2u);
}

}  // namespace
}  // namespace torvane::quenlet
