// Rule enforcement's costs: the gate's judgement of one command (100 B, 4 KB, 100 KB and the
// long-line worst cases of its signatures), and the whole hook round trip of an allowed call as
// the engine sees it (the fake Claude Code runs the sh hook, curl posts to the approval host,
// the gate judges, the reply comes back), p50 and p99 over 500 calls.
#include <benchmark/benchmark.h>

#include <QFile>

#include <algorithm>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/engines/rule_gate.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::app::chat;

namespace {

QString repeated(const QString& unit, int bytes) {
  QString s;
  while (s.size() < bytes) s += unit;
  return s.left(bytes);
}

QString commandOf(int which) {
  switch (which) {
    case 0: return repeated(QStringLiteral("ls -la src && echo done; "), 100);
    case 1: return repeated(QStringLiteral("ls -la src && echo done; "), 4096);
    case 2: return repeated(QStringLiteral("ls -la src && echo done; "), 100 * 1024);
    case 3: return repeated(QStringLiteral("curl "), 100 * 1024);  // heads of "[^\r\n]*" tails
    case 4: return repeated(QStringLiteral("git "), 100 * 1024);   // heads of "{0,80}?" tails
    default: return repeated(QStringLiteral("find dd rsync wget "), 100 * 1024);
  }
}

void BM_Judge(benchmark::State& state) {
  RuleItem d;
  d.id = QStringLiteral("destructive-confirm");
  d.enforce = RuleEnforce::approval;
  RuleItem o;
  o.id = QStringLiteral("outbound-publish");
  o.enforce = RuleEnforce::gate;
  GateInput in;
  in.toolName = QStringLiteral("Bash");
  in.toolInput = nlohmann::json{{"command", commandOf(static_cast<int>(state.range(0))).toStdString()}};
  in.rules = {d, o};
  RuleGate::judge(in);  // the tables are compiled on first use
  for (auto _ : state) benchmark::DoNotOptimize(RuleGate::judge(in));
  state.SetLabel(std::vector<const char*>{"100 B", "4 KB", "100 KB", "100 KB curl heads", "100 KB git heads",
                                          "100 KB mixed heads"}[static_cast<size_t>(state.range(0))]);
}
BENCHMARK(BM_Judge)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_HookRoundTrip(benchmark::State& state) {
  constexpr int kCalls = 500;
  testing::AiFixture f;
  f.install("claude");
  const QString script = f.home.path() + "/tools.txt";
  {
    QFile out(script);
    if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the script");
    for (int i = 0; i < kCalls; ++i) {
      out.write(
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls -la"}}]}})"
          "\n");
    }
    out.write(R"({"type":"result","result":"done"})"
              "\n");
  }
  f.ai->env().myAiFolder = [&f] { return std::optional<QString>(f.home.path()); };
  const QString log = f.home.path() + "/hooks.jsonl";
  f.setFake("FAKE_ENGINE_SCRIPT", script);
  f.setFake("FAKE_ENGINE_HOOK_LOG", log);
  f.setFake("FAKE_ENGINE_RECORD", "");
  std::vector<double> ms;
  for (auto _ : state) {
    QFile::remove(log);
    const QString id = f.newThread();
    torvane::testing::runTask(f.ai->composerTurn(id, "tools", {}, {}));
    QFile in(log);
    if (!in.open(QIODevice::ReadOnly)) state.SkipWithError("no hook ran");
    for (const QByteArray& line : in.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      const auto j = nlohmann::json::parse(line.toStdString());
      if (!j["allowed"].get<bool>()) state.SkipWithError("an allowed call was refused");
      ms.push_back(j["ms"].get<double>());
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["calls"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_HookRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
