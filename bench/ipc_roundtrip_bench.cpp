// IPC round trip of a `log` command against the real transport and dispatcher, at 1, 16
// and 64 concurrent clients: p50, p99 (microseconds) and requests per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "service/src/ipc/ipc_server.h"
#include "service/src/tunnel_state.h"

using namespace torvane::service;
using Clock = std::chrono::steady_clock;

namespace {

// The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname then
// reads which it chose. The socket is closed so that the server can bind the number.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// port and stop are declared before the thread and so are ready when it starts. The thread uses
// stop through this, so a Server must not move.
struct Server {
  uint16_t port = free_port();
  StopFlag stop = make_stop_flag();
  std::thread t;
  Server() {
    IpcOptions o;
    o.port = port;
    // The options are captured by copy because the constructor's local is gone while the thread
    // still runs.
    t = std::thread([this, o] {
      if (auto served = ipc_serve(make_service_shared(), stop, o); !served)
        std::fprintf(stderr, "ipc_serve: %s\n", served.error().c_str());
    });
    // Gives the thread time to start listening before the first client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Server() {
    // The flag must be set before the join, which would otherwise wait for a server that was never
    // told to stop.
    stop->store(true);
    t.join();
  }
};

// One connection per request. It succeeds only if the whole request was sent and the reply, read
// until the server closes, adds up to 11 bytes.
bool round_trip(uint16_t port) {
  static const char req[] = "{\"cmd\":\"log\",\"line\":\"bench\"}";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The size less one leaves out the string's closing zero. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the process.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == sizeof req - 1;
  // Tells the server that the request is complete while the reply can still come in.
  shutdown(fd, SHUT_WR);
  char buf[64];
  ssize_t n, total = 0;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) total += n;
  close(fd);
  return ok && total == 11;
}

void BM_IpcLogRoundTrip(benchmark::State& state) {
  // Static, so the runs with 1, 16 and 64 clients share one server; it is stopped after main
  // returns.
  static Server server;
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // Sized before the threads start, and each thread appends only to its own entry, so no lock is
    // needed.
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c)
      ts.emplace_back([&, c] {
        while (!done.load()) {
          auto s = Clock::now();
          if (!round_trip(server.port)) failures++;
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    for (auto& t : ts) t.join();
    // Taken after the joins, so the requests still under way when done was set count in both the
    // total and the time.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2];
    // With 1,000 samples this is index 990.
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["req_per_s"] = all.size() / secs;
    state.counters["failures"] = failures.load();
  }
}
// One iteration is enough, as its body already sends requests for two seconds.
BENCHMARK(BM_IpcLogRoundTrip)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // log_line copies every line to standard error; keep the report readable.
  int devnull = open("/dev/null", O_WRONLY);
  // Keeps the real standard error so that it can be put back after the runs.
  int saved = dup(2);
  dup2(devnull, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  dup2(saved, 2);
  return 0;
}
