// Talk sync exchanges between two folders over loopback TCP: a first exchange that copies
// 1000 small job files, an exchange between two equal trees (manifests only), and one
// 64 MiB file streamed through. Reports files/s and bytes/s; peak RSS shows that file
// contents are not held in memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "common/fs_util.h"
#include "talk/src/sync_protocol.h"
#include "common/unique_fd.h"

using namespace torvane::talk;
using torvane::UniqueFd;
namespace fs = std::filesystem;

namespace {

// Each benchmark fills folder a, opens one Listener and calls exchange() per iteration, which
// dials from a while a second thread accepts that one connection and serves b. Binding to port 0
// on loopback lets the kernel pick a free port, which getsockname reads back for the dialer. The
// listening socket outlives the iterations, so the timed part holds the connection and the
// exchange, not the socket's setup. Folder names carry the process id, and each benchmark empties
// its folders before use and removes them at its end.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), l);
    ::listen(fd.get(), 8);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
};

std::string bench_dir(const char* name) {
  std::string d = "/tmp/tvt-bench-" + std::to_string(::getpid()) + "-" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// One exchange, dialing from `a` to a listener serving `b`; returns files received by b.
uint64_t exchange(Listener& l, const std::string& a, const std::string& b) {
  // Both ends must run at once, so the serving end gets its own thread. The dial may come before
  // accept4, as the socket already listens and the kernel queues the connection.
  auto served = std::async(std::launch::async, [&] {
    return serve_sync_exchange(UniqueFd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)), b, {});
  });
  auto dialed = sync_dial("127.0.0.1:" + std::to_string(l.port), a, {});
  auto got = served.get();
  if (!dialed || !got) return 0;
  return *got;
}

void make_jobs(const std::string& root, int n, size_t size) {
  std::string body(size, 'x');
  for (int i = 0; i < n; ++i) {
    // Ten files share a folder: file 37 goes to 3/order37.md.
    auto st = torvane::write_file_atomic(root + "/" + std::to_string(i / 10) + "/order" + std::to_string(i) + ".md",
                                         body);
    if (!st) throw std::runtime_error(st.error());
  }
}

void make_tree(const std::string& root, int n, size_t size) {
  // The extra folder covers a count that is no multiple of ten: 25 files need folders 0 to 2, and
  // 25 / 10 alone gives two.
  for (int i = 0; i < n / 10 + 1; ++i) fs::create_directories(root + "/" + std::to_string(i));
  make_jobs(root, n, size);
}

void BM_FirstExchange1000Files(benchmark::State& state) {
  std::string a = bench_dir("a"), b = bench_dir("b");
  make_tree(a, 1000, 2048);
  Listener l;
  uint64_t files = 0;
  for (auto _ : state) {
    // b is emptied outside the timing; left full, it would turn every later iteration into an
    // exchange of equal trees.
    state.PauseTiming();
    fs::remove_all(b);
    fs::create_directories(b);
    state.ResumeTiming();
    files += exchange(l, a, b);
  }
  state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(files) * 2048);
  fs::remove_all(a);
  fs::remove_all(b);
}
BENCHMARK(BM_FirstExchange1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EqualTrees1000Files(benchmark::State& state) {
  std::string a = bench_dir("a"), b = bench_dir("b");
  make_tree(a, 1000, 2048);
  Listener l;
  // This untimed exchange fills b, so the timed ones find nothing to copy.
  exchange(l, a, b);
  uint64_t moved = 0;
  for (auto _ : state) moved += exchange(l, a, b);
  state.counters["moved"] = double(moved);
  fs::remove_all(a);
  fs::remove_all(b);
}
BENCHMARK(BM_EqualTrees1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream64MiBFile(benchmark::State& state) {
  const size_t size = 64u << 20;
  std::string a = bench_dir("a"), b = bench_dir("b");
  {
    FILE* f = std::fopen((a + "/big.bin").c_str(), "wb");  // in chunks, so RSS stays small
    std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < size; i += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  Listener l;
  uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(b);
    fs::create_directories(b);
    state.ResumeTiming();
    files += exchange(l, a, b);
  }
  state.SetBytesProcessed(int64_t(files * size));
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so it covers both ends of
  // the exchange and any benchmark run earlier.
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024;
  fs::remove_all(a);
  fs::remove_all(b);
}
BENCHMARK(BM_Stream64MiBFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
