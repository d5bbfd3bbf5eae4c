// An AI turn end to end: a fake Claude Code streams a reply of 1 MB (and 2 MB) in 50-byte text
// deltas into the turn's placeholder; from the composer's send to the stored reply.
#include <benchmark/benchmark.h>

#include <QFile>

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

void BM_StreamedReply(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  testing::AiFixture f;
  f.install("claude");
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
BENCHMARK(BM_StreamedReply)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
