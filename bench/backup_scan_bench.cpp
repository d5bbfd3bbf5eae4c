// Walk of one backup root by scan_root with an empty index (every file is judged and queued).
// The tree is TORVANE_BENCH_TREE when set (bench/backup makes one of 100,000 files), else a
// generated tree of 10,000 files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/src/backup/scan.h"

using namespace torvane::service;
namespace fs = std::filesystem;

namespace {

std::string tree() {
  if (const char* t = std::getenv("TORVANE_BENCH_TREE")) return t;
  static std::string made;
  if (made.empty()) {
    made = (fs::temp_directory_path() / ("tvb_scan_" + std::to_string(::getpid()))).string();
    for (int i = 0; i < 10000; ++i) {
      fs::path d = fs::path(made) / ("d" + std::to_string(i % 100)) / ("e" + std::to_string(i % 7));
      fs::create_directories(d);
      std::ofstream(d / ("f" + std::to_string(i))) << i;
    }
    std::atexit([] { fs::remove_all(made); });
  }
  return made;
}

void BM_ScanRoot(benchmark::State& state) {
  ScanRoot root{"id", tree(), {}};
  UploadIndex index;
  size_t files = 0;
  for (auto _ : state) {
    ScanCounters c;
    DeniedFolders d;
    std::atomic<bool> stop{false};
    auto out = scan_root(root, index, SIZE_MAX, 64, c, stop, d);
    files = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanRoot)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
