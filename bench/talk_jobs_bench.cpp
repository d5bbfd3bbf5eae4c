// The job store over 10,000 jobs: the pending pick (talk_pending) and the sweep of a central
// and of a peripheral device. Every job is addressed to pc-b and already answered by it except
// the newest, so the pick reads every folder before it finds one. Goal: under 50 ms per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "talk/src/job_answers.h"
#include "talk/src/job_documents.h"
#include "talk/src/job_sweep.h"
#include "talk/src/timeutil.h"

using namespace torvane::talk;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 10000;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Tree {
  std::string root = "/tmp/tvt-bench-" + std::to_string(::getpid()) + "-jobs-" + std::to_string(seq++);
  static inline int seq = 0;
  Tree() {
    fs::remove_all(root);
    for (int i = 0; i < kJobs; ++i) {
      std::string id = format_job_id(1797215220 + 60ull * static_cast<uint64_t>(i / 100), static_cast<uint16_t>(i));
      std::string dir = job_dir(root, id);
      put(dir + "/order.md",
          render_order(id, "hub", "pc-b", JobKind::Run, "Job " + std::to_string(i), "make test", std::nullopt));
      if (i + 1 < kJobs)
        put(dir + "/results/pc-b/0001.md",
            render_result(id, "pc-b", ResultStatus::Ok, "done", 1797215300, std::nullopt, "ok\n"));
    }
  }
  ~Tree() { fs::remove_all(root); }
  TalkConfig config(TalkRole role, const std::string& device) const {
    TalkConfig c;
    c.root = root;
    c.role = role;
    c.device = device;
    c.peers = {"pc-b"};
    c.ai_command = "run {job}/order.md";
    return c;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// Wall milliseconds per call, next to the time column.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["ms_per_call"] = ms / static_cast<double>(state.iterations());
}

// The first call after start reads every folder; later calls read what changed.
void BM_TalkPendingCold(benchmark::State& state) {
  Tree fresh;
  TalkConfig c = fresh.config(TalkRole::Peripheral, "pc-b");
  for (auto _ : state) benchmark::DoNotOptimize(pick_pending_job(c));
}
BENCHMARK(BM_TalkPendingCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TalkPending(benchmark::State& state) {
  TalkConfig c = tree().config(TalkRole::Peripheral, "pc-b");
  pick_pending_job(c);  // the first call reads every folder
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto pick = pick_pending_job(c);
    if (!pick) state.SkipWithError("no job picked");
    benchmark::DoNotOptimize(pick);
  }
  report(state, start);
}
BENCHMARK(BM_TalkPending)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SweepCentral(benchmark::State& state) {
  TalkConfig c = tree().config(TalkRole::Central, "hub");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(job_sweep(c, nullptr));
  report(state, start);
}
BENCHMARK(BM_SweepCentral)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SweepPeripheral(benchmark::State& state) {
  TalkConfig c = tree().config(TalkRole::Peripheral, "pc-b");
  pick_pending_job(c);  // the first call reads every folder
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(job_sweep(c, nullptr));
  report(state, start);
}
BENCHMARK(BM_SweepPeripheral)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
