// A and C through relays in network namespaces (root): iperf3 TCP between them directly,
// through R's UDP hub and through R's TLS relay, each way set up afresh with nftables drops, at
// the adapter MTU of the service.
// Run through bench/relay_throughput, which prints the ratios to the direct path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "quenlet/tests/support/relay_triangle.h"

namespace t = torvane::quenlet::testing;
using namespace std::chrono_literals;
using Way = t::RelayTriangle::Way;

namespace {

const char* kWayName[] = {"direct", "udp_hub", "tls443"};

// Waits until A and C talk the way asked for; the failure text otherwise.
std::string settle(t::RelayTriangle& rt, Way w) {
  std::string err;
  if (!rt.allow_only(w, &err)) return "nft: " + err;
  rt.join_peers();
  const std::string tls = "relay_tcp443: session established with 198.18.9.2:" + rt.tls_port;
  auto ready = [&] {
    if (!t::pings(rt.t.a, 3)) return false;
    if (w == Way::Direct) return t::path_of(rt.a, 3).starts_with("direct") && t::path_of(rt.c, 1).starts_with("direct");
    if (t::path_of(rt.a, 3) != "relay" || t::path_of(rt.c, 1) != "relay") return false;
    return w == Way::UdpHub || (rt.a.log.has(tls) && rt.c.log.has(tls));
  };
  if (!t::eventually(ready, 180s)) return std::string("A and C never settled on ") + kWayName[int(w)];
  return "";
}

void BM_Relay(benchmark::State& state) {
  if (!t::can_make_namespaces() || !t::have_program("nft") || !t::have_program("iperf3")) {
    state.SkipWithError("needs root, ip, nft and iperf3");
    return;
  }
  ::setenv("TORVANE_STUN_SERVERS", "", 1);
  Way w = Way(state.range(0));
  t::RelayTriangle rt(1280);  // the service's adapter MTU
  if (std::string err = settle(rt, w); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    t::IperfRun run = t::iperf3_tcp(rt.t.a, rt.t.c, "100.64.0.3", "-t 5 -O 1");
    if (!run.ok) {
      state.SkipWithError(("iperf3 failed: " + run.output.substr(0, 300)).c_str());
      break;
    }
    state.counters["Gbit/s"] = run.received_bps / 1e9;
  }
  state.SetLabel(kWayName[int(w)]);
}
BENCHMARK(BM_Relay)
    ->DenseRange(int(Way::Direct), int(Way::Tls443))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
