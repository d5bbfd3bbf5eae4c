// Engine output parsers: throughput per stream format (MB/s of engine output), and the
// progress coalescer's cost per line as a one-shot run uses it (feed, reply, push).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/chat/engines/ai_stream_parser.h"
#include "app/chat/engines/progress_coalescer.h"

using namespace torvane::app;

namespace {

// About 1 MB of output in the engine's format: text streamed in small pieces with tool steps
// in between, as a long coding turn writes it.
std::vector<std::string> streamOf(const std::string& kind) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  const std::string piece = "Working on the change, reading the file and adjusting the code ";
  // Stops after the first line that reaches 1 MiB, so the stream may run over by part of one line.
  // Each line counts one byte more for its newline, as BM_ParserFeed counts it too.
  for (int i = 0; bytes < (1u << 20); ++i) {
    std::string l;
    const std::string n = std::to_string(i);
    if (kind == "claude") {
      l = i % 20 == 19
              ? R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":[{"type":"tool_use","name":"Bash","input":{"command":"grep -rn pattern src/ )" +
                    n + R"("}},{"type":"text","text":")" + piece + R"("}]}})"
              : R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                    piece + R"("}}})";
    } else if (kind == "codex") {
      // Three command starts to one finished message: ids c0, c1, c2, m3, then c4. The started
      // commands never get a completed line.
      l = i % 4 == 3 ? R"({"type":"item.completed","item":{"id":"m)" + n + R"(","type":"agent_message","text":")" +
                           piece + R"("}})"
                     : R"({"type":"item.started","item":{"id":"c)" + n +
                           R"(","type":"command_execution","command":"bash -lc 'cat src/file_)" + n +
                           R"(.cpp'","status":"in_progress"}})";
    } else if (kind == "app_server") {
      l = i % 4 == 3 ? R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":{"id":"m)" + n +
                           R"(","type":"agentMessage","text":")" + piece + R"("}}})"
                     : R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"c)" + n +
                           R"(","type":"commandExecution","command":"make -j4 target_)" + n + R"("}}})";
    } else if (kind == "antigravity") {
      // Four text deltas, then one tool step, each with its own step_index.
      l = i % 5 == 4 ? R"({"event":"step_update","step_update":{"step_type":"tool","step_index":)" + n +
                           R"(,"tool_name":"view_file","tool_info":{"parameters":{"AbsolutePath":"/src/file_)" + n +
                           R"(.cpp"}}}})"
                     : R"({"event":"step_update","step_update":{"step_type":"text","step_index":)" + n +
                           R"(,"text_delta":")" + piece + R"("}})";
    } else {
      l = piece + n;
    }
    // The size has to be read before the move below takes the text out of l.
    bytes += l.size() + 1;
    lines.push_back(std::move(l));
  }
  return lines;
}

// The names have to match those in streamOf. An unknown name gives plain text in both, so a
// misspelt kind would be measured as plain without an error.
std::unique_ptr<AiStreamParser> parserOf(const std::string& kind) {
  if (kind == "claude") return std::make_unique<ClaudeStreamParser>();
  if (kind == "codex") return std::make_unique<CodexStreamParser>();
  if (kind == "app_server") return std::make_unique<CodexAppServerParser>();
  if (kind == "antigravity") return std::make_unique<AntigravityStreamParser>();
  return std::make_unique<PlainTextParser>();
}

void BM_ParserFeed(benchmark::State& state, const std::string& kind) {
  const auto lines = streamOf(kind);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    // A new parser each pass keeps the text and actions of earlier passes from piling up; making
    // and destroying it is part of the measured time.
    auto p = parserOf(kind);
    for (const auto& l : lines) benchmark::DoNotOptimize(p->feed(std::string_view(l)));
    benchmark::DoNotOptimize(p->actions().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK_CAPTURE(BM_ParserFeed, claude, std::string("claude"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParserFeed, codex, std::string("codex"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParserFeed, app_server, std::string("app_server"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParserFeed, antigravity, std::string("antigravity"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParserFeed, plain, std::string("plain"))->Unit(benchmark::kMillisecond);

// A timer with no clock behind it: it drops the delay and keeps the latest callback, and the
// benchmark decides when that runs.
class IdleTimer : public CoalescerTimer {
 public:
  void start(int, std::function<void()> fire) override { fire_ = std::move(fire); }
  void cancel() override { fire_ = nullptr; }
  std::function<void()> fire_;
};

// One push per line with the clock advancing 1 ms a line: most pushes only replace the
// pending state, one in 80 is delivered.
void BM_CoalescerPush(benchmark::State& state) {
  qint64 now = 0;
  // The coalescer owns the timer; this plain pointer stays valid because c lives to the end of the
  // function.
  auto* timer = new IdleTimer;
  int64_t delivered = 0;
  ProgressCoalescer c([&](const QString&, const QList<AiAction>&) { ++delivered; }, [&] { return now; },
                      std::unique_ptr<CoalescerTimer>(timer));
  const QString reply(2000, QChar('x'));
  const QList<AiAction> actions(12, AiAction{"Bash", "ls -la"});
  for (auto _ : state) {
    ++now;
    c.push(reply, actions);
    // exchange empties fire_ before the callback runs, so a callback that starts the timer again
    // keeps its new entry and doesn't replace the function being run.
    if (timer->fire_ && now % 80 == 0) std::exchange(timer->fire_, nullptr)();
  }
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_CoalescerPush);

// What a one-shot run does per Claude text-delta line: feed, build the reply, push it.
void BM_FeedReplyPushPerLine(benchmark::State& state) {
  const auto lines = streamOf("claude");
  qint64 now = 0;
  auto* timer = new IdleTimer;
  ProgressCoalescer c([](const QString&, const QList<AiAction>&) {}, [&] { return now; },
                      std::unique_ptr<CoalescerTimer>(timer));
  auto p = std::make_unique<ClaudeStreamParser>();
  size_t i = 0;
  for (auto _ : state) {
    if (i == 200) {  // a fresh turn every 200 lines keeps the reply at a realistic length
      p = std::make_unique<ClaudeStreamParser>();
      i = 0;
    }
    ++now;
    // Only a line for which feed returns true costs a reply and a push. Nothing here fires the
    // timer, so a callback left waiting in it is not run.
    if (p->feed(std::string_view(lines[i++]))) c.push(p->replySoFar(), p->actions());
  }
}
BENCHMARK(BM_FeedReplyPushPerLine);

}  // namespace

BENCHMARK_MAIN();
