// The data plane taking a whole peer list: 500, 5,000 and 20,000 peers put into an empty
// table (every peer new: a session each, its first initiation made and sent on the initiation
// threads), the same until every first initiation is out while the status rows are read all
// along (the longest read is reported), and the same list given again (nothing new); a network
// change on a full table with the rows read meanwhile, and the rows alone. Peers
// have one loopback endpoint, so the initiations go nowhere else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/tests/support/data_plane_fixture.h"

namespace torvane::quenlet::testing {
namespace {

std::vector<DataPlanePeer> peer_list(size_t n) {
  std::vector<DataPlanePeer> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t vid = static_cast<uint32_t>(i + 2);
    wg::Key k{};
    for (size_t b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(vid >> (8 * b));
    k[31] = 0x40;
    DataPlanePeer c;
    c.virtual_id = vid;
    c.wg_public_key = key_hex(k);
    c.endpoints = {"127.0.0.1:9"};
    c.ipv4 = to_string(overlay_ipv4_or_default("", vid));
    list.push_back(std::move(c));
  }
  return list;
}

void BM_PeerListIntoEmptyTable(benchmark::State& state) {
  set_stun_servers({});
  const auto list = peer_list(static_cast<size_t>(state.range(0)));
  DpUnderTest plane(1, 0);
  for (auto _ : state) {
    plane.dp->set_peers(list, 1);
    state.PauseTiming();
    plane.dp->set_peers({}, 1);
    plane.net->take();
    state.ResumeTiming();
  }
  state.counters["peers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PeerListIntoEmptyTable)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether every initiation set_peers queued was made and sent.
bool initiations_out(DpUnderTest& plane) {
  auto& q = plane.dp->shared()->initiations;
  MutexLock lk(q.mu);
  return q.todo.empty() && q.workers == 0;
}

void BM_PeerListIntoEmptyTableAllInitiationsOut(benchmark::State& state) {
  set_stun_servers({});
  const auto list = peer_list(static_cast<size_t>(state.range(0)));
  DpUnderTest plane(1, 0);
  int64_t longest_us = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread status([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plane.dp->peer_status_rows());
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        longest_us = std::max<int64_t>(longest_us, us);
      }
    });
    plane.dp->set_peers(list, 1);
    while (!initiations_out(plane)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    done = true;
    status.join();
    state.PauseTiming();
    plane.dp->set_peers({}, 1);
    plane.net->take();
    state.ResumeTiming();
  }
  state.counters["peers"] = static_cast<double>(state.range(0));
  state.counters["longest_status_ms"] = static_cast<double>(longest_us) / 1000.0;
}
BENCHMARK(BM_PeerListIntoEmptyTableAllInitiationsOut)
    ->Arg(500)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SamePeerListAgain(benchmark::State& state) {
  set_stun_servers({});
  const auto list = peer_list(static_cast<size_t>(state.range(0)));
  DpUnderTest plane(1, 0);
  plane.dp->set_peers(list, 1);
  for (auto _ : state) plane.dp->set_peers(list, 1);
  plane.net->take();
  state.counters["peers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SamePeerListAgain)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A network change on a full table (every peer re-initiated) while the status rows are read
// all along: the change's time and the longest read.
void BM_NetworkChangeWithStatusRead(benchmark::State& state) {
  set_stun_servers({});
  const auto list = peer_list(static_cast<size_t>(state.range(0)));
  DpUnderTest plane(1, 0);
  plane.dp->set_peers(list, 1);
  while (!initiations_out(plane)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int64_t longest_us = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread status([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plane.dp->peer_status_rows());
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        longest_us = std::max<int64_t>(longest_us, us);
      }
    });
    plane.dp->network_changed();
    done = true;
    status.join();
    state.PauseTiming();
    plane.net->take();
    state.ResumeTiming();
  }
  state.counters["peers"] = static_cast<double>(state.range(0));
  state.counters["longest_status_ms"] = static_cast<double>(longest_us) / 1000.0;
}
BENCHMARK(BM_NetworkChangeWithStatusRead)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The status rows of a full table, read alone.
void BM_StatusRows(benchmark::State& state) {
  set_stun_servers({});
  const auto list = peer_list(static_cast<size_t>(state.range(0)));
  DpUnderTest plane(1, 0);
  plane.dp->set_peers(list, 1);
  while (!initiations_out(plane)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) benchmark::DoNotOptimize(plane.dp->peer_status_rows());
  plane.net->take();
  state.counters["peers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StatusRows)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvane::quenlet::testing

BENCHMARK_MAIN();
