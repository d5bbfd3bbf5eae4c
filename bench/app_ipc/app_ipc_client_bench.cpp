// IPC round trips of the app's client (get_status on a fresh connection each) against the
// service on 127.0.0.1:17900, with 1 and 16 calls in flight on one event loop. Prints one JSON
// line per concurrency: p50 and p99 in microseconds, calls per second. Run by run.py.
#include <QCoreApplication>
#include <QCoroTask>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/core/service_client.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

namespace {

QCoro::Task<void> worker(const ServiceClient& client, int calls, std::vector<double>& out, int& failures) {
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    try {
      co_await client.getStatus();
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    } catch (...) {
      ++failures;
    }
  }
}

QCoro::Task<void> run(int total, int concurrency, bool print = true) {
  ServiceClient client;
  std::vector<std::vector<double>> lat(static_cast<size_t>(concurrency));
  int failures = 0;
  const auto t0 = Clock::now();
  std::vector<QCoro::Task<void>> tasks;
  for (int c = 0; c < concurrency; ++c) tasks.push_back(worker(client, total / concurrency, lat[c], failures));
  for (auto& t : tasks) co_await t;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  if (!print) co_return;
  std::printf(
      "{\"client\":\"app\",\"concurrency\":%d,\"calls\":%zu,\"failures\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"per_sec\":%.0f}\n",
      concurrency, all.size(), failures, pct(0.50), pct(0.99), all.size() / secs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
  bool done = false;
  auto all = [&]() -> QCoro::Task<void> {
    co_await run(200, 1, false);  // warm-up
    for (int c : {1, 16}) co_await run(total, c);
    done = true;
    QCoreApplication::quit();
  };
  auto t = all();
  if (!done) app.exec();
  return 0;
}
