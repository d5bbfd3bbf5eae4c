// Find in a long thread: the hits of two terms among 10,000 mixed messages (texts in Hangul,
// kana and Latin, some with attachments, some system notices). Goal: under 10 ms.
#include <benchmark/benchmark.h>

#include "app/ui/chat/core/composer_rules.h"

using namespace torvane::app;

namespace {

// Makes a repeatable list of messages and times the search for two terms over it. The terms are
// prepared once before the loop, so only the matching is measured. Roles, texts and attachments
// repeat at different periods, which mixes their combinations.
std::vector<chat::ChatMessage> thread(int n) {
  const QStringList texts = {
      QStringLiteral("회의록 정리해서 보내 주세요. 예산 항목은 따로 표로 만들어 주시고요."),
      QStringLiteral("The quarterly budget review moved to Thursday; see the notes below for the agenda."),
      QStringLiteral("了解しました。明日の午前中に資料をまとめて共有します。"),
      QStringLiteral("```cpp\nint main() { return 0; }\n```\nbuild passes on both machines"),
      QStringLiteral("링크 확인 부탁드려요 https://example.com/report/2026/q1?lang=ko"),
  };
  std::vector<chat::ChatMessage> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The system test comes first: 34 is even but also a multiple of 17, so it becomes a notice,
    // not a user message.
    chat::ChatMessage m(i % 17 == 0 ? chat::ChatRole::system
                        : i % 2     ? chat::ChatRole::assistant
                                    : chat::ChatRole::user,
                        texts[i % texts.size()] + QStringLiteral(" #%1").arg(i), 1772460300 + i);
    // Puts a search word in a file name too: message 9 has the link text, without either term, but
    // carries budget_9.xlsx.
    if (i % 9 == 0) m.attachments << QStringLiteral("C:\\Users\\kim\\Documents\\budget_%1.xlsx").arg(i);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_ComputeHits(benchmark::State& state) {
  const auto messages = thread(static_cast<int>(state.range(0)));
  // Capitals and a double space, as a user might type them.
  const QStringList terms = ui::composer::findTermsOf(QStringLiteral("Budget  quarterly"));
  size_t hits = 0;
  for (auto _ : state) {
    const auto h = ui::composer::computeHits(messages, terms);
    hits = h.size();
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeHits)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
