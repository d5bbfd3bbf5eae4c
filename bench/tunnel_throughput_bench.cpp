// Whole tunnels in network namespaces (root): iperf3 TCP with 1 and 4 streams and ping RTT
// across the overlay, for three pairs: wireguard-go <-> wireguard-go (the reference),
// ours <-> wireguard-go and ours <-> ours, with the CPU seconds both tunnel ends spend per GB
// carried, and the bare veth pair beneath them as the ceiling. Run through
// bench/tunnel_throughput, which prints the ratios against the reference.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/aead_fast.h"
#include "quenlet/tests/support/dp_netns.h"
#include "quenlet/tests/support/wg_interop.h"

namespace t = torvane::quenlet::testing;
using namespace std::chrono_literals;

namespace {

enum Pair { GoGo, OursGo, OursOurs, Veth };
const char* kPairName[] = {"go_go", "ours_go", "ours_ours", "veth"};

// Both ends of one pair: 100.64.0.1 in namespace a, 100.64.0.2 in b; the veth pair is
// measured between the underlay addresses with no tunnel.
struct Tunnel {
  t::NetnsPair ns{"b"};
  t::WgKeyPair ka = t::WgKeyPair::generate(), kb = t::WgKeyPair::generate();
  std::unique_ptr<t::WireguardGo> go_a, go_b;
  std::unique_ptr<t::PlaneInNs> ours_a, ours_b;

  std::string b_address = "100.64.0.2";

  explicit Tunnel(Pair p) {
    torvane::quenlet::set_stun_servers({});
    if (p == Veth) {
      b_address = t::NetnsPair::kUnderlayB;
      return;
    }
    std::string ea = std::string(t::NetnsPair::kUnderlayA) + ":51820";
    std::string eb = std::string(t::NetnsPair::kUnderlayB) + ":51820";
    if (p == GoGo) {
      go_a = std::make_unique<t::WireguardGo>(ns.a(), ns.prefix() + "g", ka, 51820, "100.64.0.1/24");
      go_b = std::make_unique<t::WireguardGo>(ns.b(), ns.prefix() + "h", kb, 51820, "100.64.0.2/24");
      go_a->add_peer(kb.pub, "100.64.0.2/32", eb);
      go_b->add_peer(ka.pub, "100.64.0.1/32", ea);
    } else {
      ours_a = std::make_unique<t::PlaneInNs>(ns.a(), ns.prefix() + "t", 1, 51820);
      if (p == OursGo) {
        go_b = std::make_unique<t::WireguardGo>(ns.b(), ns.prefix() + "h", kb, 51820, "100.64.0.2/24");
        go_b->add_peer(ours_a->pub, "100.64.0.1/32", ea);
        torvane::quenlet::DataPlanePeer c;
        c.virtual_id = 2;
        c.wg_public_key = t::key_hex(kb.pub);
        c.endpoints = {eb};
        c.live = true;
        ours_a->dp->set_peers({c}, 1);
      } else {
        ours_b = std::make_unique<t::PlaneInNs>(ns.b(), ns.prefix() + "s", 2, 51820);
        ours_a->dp->set_peers({ours_b->as_peer(t::NetnsPair::kUnderlayB)}, 1);
        ours_b->dp->set_peers({ours_a->as_peer(t::NetnsPair::kUnderlayA)}, 2);
      }
    }
    ns.run_a("ping -c 3 -i 0.2 -W 2 100.64.0.2");  // handshake before measuring
  }
};

double timeval_s(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// CPU seconds (user and system) spent so far by both tunnel ends: our data planes run in this
// process, wireguard-go in its own.
double tunnel_cpu_s(Tunnel& tn) {
  double cpu = 0;
  if (tn.ours_a || tn.ours_b) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    cpu += timeval_s(ru.ru_utime) + timeval_s(ru.ru_stime);
  }
  for (auto* g : {tn.go_a.get(), tn.go_b.get()}) {
    if (!g) continue;
    std::ifstream f("/proc/" + std::to_string(g->pid()) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    cpu += (utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  return cpu;
}

double iperf_bps(Tunnel& tn, int streams, double* retransmits, double* cpu_s_per_gb) {
  t::Child server({"ip", "netns", "exec", tn.ns.b(), "iperf3", "-s", "-1", "-B", tn.b_address});
  std::this_thread::sleep_for(300ms);
  std::string out;
  double cpu0 = tunnel_cpu_s(tn);
  tn.ns.run_a("iperf3 -J -t 5 -O 1 -P " + std::to_string(streams) + " -c " + tn.b_address, &out);
  double cpu = tunnel_cpu_s(tn) - cpu0;
  if (auto r = out.find("\"retransmits\":", out.find("\"sum_sent\"")); r != std::string::npos)
    *retransmits = std::stod(out.substr(r + 14));
  auto pos = out.find("\"sum_received\"");
  if (pos == std::string::npos) return 0;
  pos = out.find("\"bits_per_second\":", pos);
  double bps = pos == std::string::npos ? 0 : std::stod(out.substr(pos + 18));
  // The CPU time covers the omitted first second too: bytes of all six at the measured rate.
  if (bps > 0 && (tn.ours_a || tn.go_a)) *cpu_s_per_gb = cpu / (bps * 6 / 8 / 1e9);
  return bps;
}

double ping_avg_ms(Tunnel& tn) {
  std::string out;
  tn.ns.run_a("ping -q -c 40 -i 0.05 -W 2 " + tn.b_address, &out);
  auto pos = out.find("= ");
  if (pos == std::string::npos) return 0;
  auto slash = out.find('/', pos);
  return std::stod(out.substr(slash + 1));
}

void BM_Tunnel(benchmark::State& state) {
  if (!t::can_make_namespaces() || !t::have_program("wireguard-go") || !t::have_program("iperf3")) {
    state.SkipWithError("needs root, ip, wireguard-go and iperf3");
    return;
  }
  Pair p = Pair(state.range(0));
  int what = int(state.range(1));  // 1 or 4 streams, 0 ping
  Tunnel tn(p);
  for (auto _ : state) {
    if (what == 0)
      state.counters["rtt_ms"] = ping_avg_ms(tn);
    else {
      double retransmits = 0, cpu_per_gb = 0;
      state.counters["Gbit/s"] = iperf_bps(tn, what, &retransmits, &cpu_per_gb) / 1e9;
      state.counters["retransmits"] = retransmits;
      state.counters["cpu_s/GB"] = cpu_per_gb;
    }
  }
  state.SetLabel(std::string(kPairName[p]) + (what ? "/tcp" + std::to_string(what) : "/ping"));
}
BENCHMARK(BM_Tunnel)
    ->ArgsProduct({{GoGo, OursGo, OursOurs, Veth}, {1, 4, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) {
      benchmark::AddCustomContext("cpu_model", line.substr(line.find(':') + 2));
      break;
    }
  const auto paths = torvane::quenlet::wg::fast::paths();
  benchmark::AddCustomContext("cipher_path",
                              paths.empty() ? "library" : torvane::quenlet::wg::fast::path_name(paths.front()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
