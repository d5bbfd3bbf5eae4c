// Wall time of one AppState sync tick against the coordination stand-in with 1, 50 and 500
// devices in the account's list and a recording stand-in of the service's IPC port; prints
// the IPC connections and HTTPS requests of each tick.
#include <benchmark/benchmark.h>

#include <QDir>
#include <memory>

#include "app/core/app_state.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;

namespace {

// Picks the reply by looking for the quoted command name anywhere in the request text, without
// parsing it; a request that names none of the three gets a bare ok.
std::string answer(const std::string& text) {
  if (text.find("\"get_status\"") != std::string::npos)
    return R"({"tunnel_active":true,"address":"100.64.0.1","service_version":28,"peers":[]})";
  if (text.find("\"get_wg_info\"") != std::string::npos)
    return R"({"ok":true,"wg_public_key":")" + std::string(64, 'a') +
           R"(","candidates":["198.18.0.2:51820"],"udp_port":51820,"reachability_grade":2,"relay_443_port":0})";
  if (text.find("\"share_list\"") != std::string::npos) return R"({"ok":true,"shares":[]})";
  return R"({"ok":true})";
}

void SyncTick(benchmark::State& state) {
  ensureQtApp();
  CoordStandin coord;
  TempDir dir;
  qputenv("TORVANE_COORD_URL", coord.baseUrl().toUtf8());
  qputenv("TORVANE_COORD_CA", coord.caFile().toUtf8());
  FakeIpcServer ipc(answer);
  IpcEndpoint ep;
  ep.port = ipc.port();
  ServiceClient client(ep);
  CoordinatorSettings cs;
  cs.baseUrl = coord.baseUrl();
  cs.caFile = coord.caFile();
  CoordinatorClient cc(cs);
  AppStateEnv env;
  env.service = &client;
  env.coord = &cc;
  const QString support = QString::fromStdString(dir.path());
  env.supportDir = [support] { return std::optional<QString>(support); };
  env.nativeLibraryPath = QStringLiteral(TORVANE_BINARY_DIR "/quenlet/ffi/libquenlet.so");
  // One hour, far longer than the run should take, so periodic work adds no ticks of its own to
  // those timed.
  env.syncPeriodMs = env.livenessPeriodMs = 3600000;
  env.log = [](QString) {};
  // Declared after `client` and `cc`, which it is given: locals are destroyed in reverse order, so
  // it goes before them.
  AppState st(client, cc, std::move(env));
  runTask(st.registerDevice());
  waitWithEvents([&] { return st.detachedRunning() == 0; }, std::chrono::seconds(30));
  // Starts at 1 because the device registered above is the first: a range of 50 adds 49 more, a
  // range of 1 adds none.
  for (int64_t i = 1; i < state.range(0); ++i)
    coord.control("/test/device", {{"account_id", *st.accountId()},
                                   {"wg_public_key", std::string(64, 'b')},
                                   {"candidates", {{{"addr_type", 0}, {"port", 51820}, {"addr", {198, 18, 1, 1}}}}}});
  runTask(st.syncTick());  // settles the signatures
  waitWithEvents([&] { return st.detachedRunning() == 0; }, std::chrono::seconds(30));
  // Takes away the requests made during setup, so the first timed tick counts only its own.
  coord.takeRequests();
  size_t ipcBefore = ipc.connections(), https = 0, ticks = 0;
  for (auto _ : state) {
    runTask(st.syncTick());
    // A tick can leave detached work running; waiting for it inside the timed part makes it count
    // towards the tick.
    waitWithEvents([&] { return st.detachedRunning() == 0; }, std::chrono::seconds(30));
    state.PauseTiming();
    https += coord.takeRequests().size();
    ++ticks;
    state.ResumeTiming();
  }
  // The server's count runs on from setup, hence the difference from ipcBefore: 30 new connections
  // over 10 ticks give 3.
  state.counters["ipc_per_tick"] = static_cast<double>(ipc.connections() - ipcBefore) / ticks;
  state.counters["https_per_tick"] = static_cast<double>(https) / ticks;
  state.counters["peers"] = static_cast<double>(st.devices().size());
}

}  // namespace

// The iteration count is fixed, so each list size is averaged over the same ten ticks.
BENCHMARK(SyncTick)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
