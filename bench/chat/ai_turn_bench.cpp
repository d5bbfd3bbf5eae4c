// An AI turn end to end: a fake Claude Code streams a reply of 1 MB (and 2 MB) in 50-byte text
// deltas into the turn's placeholder; from the composer's send to the stored reply.
#include <benchmark/benchmark.h>

#include <QFile>

#include <chrono>
#include <optional>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app::chat;

namespace {

QString writeScript(const QString& dir, int deltas) {
  const QString path = dir + "/stream.txt";
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the script");
  f.write(R"({"type":"system","subtype":"init","session_id":"bench"})"
          "\n");
  f.write(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})"
          "\n");
  const QByteArray piece(50, 'x');
  for (int i = 0; i < deltas; ++i) {
    f.write(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
            piece + "\"}}}\n");
  }
  f.write(R"({"type":"stream_event","event":{"type":"content_block_stop"}})"
          "\n");
  return path;
}

// Second argument 1: the engine is a shell `cat` of the same lines instead of the Python fake,
// which leaves the app's own share of the time.
void BM_StreamedReply(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  testing::AiFixture f;
  if (state.range(1) == 1) {
    f.installScript("claude", "#!/bin/sh\ncat >/dev/null\nexec cat \"$FAKE_ENGINE_SCRIPT\"\n");
  } else {
    f.install("claude");
  }
  f.setFake("FAKE_ENGINE_SCRIPT", writeScript(f.home.path(), deltas));
  f.setFake("FAKE_ENGINE_RECORD", "");
  int64_t bytes = 0;
  for (auto _ : state) {
    const QString id = f.newThread();
    torvane::testing::runTask(f.ai->composerTurn(id, "stream please", {}, {}));
    const ChatMessage& reply = f.thread(id).messages.back();
    if (reply.text.size() != deltas * 50) state.SkipWithError("reply incomplete");
    bytes += reply.text.size();
  }
  state.SetBytesProcessed(bytes);
  state.counters["deltas"] = deltas;
}
BENCHMARK(BM_StreamedReply)
    ->ArgsProduct({{1, 20000, 40000}, {0, 1}})
    ->ArgNames({"deltas", "cat"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A cold turn in a room of 1,000 messages: from the composer's send to the first text shown in
// the placeholder, with the parts that can be timed apart (the room's save, the prompt); the rest
// of the first-text time is the engine's start, its first line's parse and the notification.
void BM_ColdTurnFirstText(benchmark::State& state) {
  testing::AiFixture f;
  f.install("claude");
  const QString dir = f.home.path();
  f.setFake("FAKE_ENGINE_SCRIPT", writeScript(dir, 1));
  f.setFake("FAKE_ENGINE_RECORD", "");
  const QString id = f.newThread(true);
  f.edit(id, [&](ChatThread& room) {
    for (int i = 0; i < 1000; ++i) {
      room.messages.emplace_back(i % 2 ? ChatRole::user : ChatRole::assistant, QString(200, QChar(u'가' + i % 50)),
                                 f.clock);
    }
  });
  using Clock = std::chrono::steady_clock;
  ChatStore& store = f.chat.svc->store();
  std::optional<Clock::time_point> shown;
  QObject::connect(&store, &ChatStore::threadsChanged, [&] {
    const ChatThread* t = store.find(id);
    if (!shown && t && !t->messages.empty() && t->messages.back().role == ChatRole::assistant &&
        !t->messages.back().text.isEmpty()) {
      shown = Clock::now();
    }
  });
  double save = 0, prompt = 0, first = 0;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    f.edit(id, [](ChatThread& t) { t.messages.resize(1000); });
    const auto s0 = Clock::now();
    testEdit(store, id, [](ChatThread&) {});  // saved as it stands
    save += ms(Clock::now() - s0);
    const auto p0 = Clock::now();
    benchmark::DoNotOptimize(f.ai->prompts().build(f.thread(id), {}));
    prompt += ms(Clock::now() - p0);
    f.edit(id, [](ChatThread& t) { t.messages.resize(1000); });
    shown.reset();
    const auto t0 = Clock::now();
    torvane::testing::runTask(f.ai->composerTurn(id, "요약해 줘", {}, {}));
    if (!shown)
      state.SkipWithError("no text shown");
    else
      first += ms(*shown - t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save / n;
  state.counters["prompt_ms"] = prompt / n;
  state.counters["first_text_ms"] = first / n;
  state.counters["engine_and_rest_ms"] = (first - save - prompt) / n;
}
BENCHMARK(BM_ColdTurnFirstText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
