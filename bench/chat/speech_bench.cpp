// Voice input: pocketsphinx's real-time factor on the test speech (espeak-ng through sox, 16 kHz
// mono), decoded in 100 ms steps as the recognizer feeds it, and the recognizer's end latency
// over a sound server of its own: from the stop (the release's delayed step) to the final result
// that sends the composer. The release to the send is the section's 1 s delay plus that.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include "app/core/platform/speech/pocketsphinx_recognizer.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/pulse_server.h"

namespace {

using namespace torvane::app;

const QByteArray& testSpeech() {
  static const QByteArray pcm =
      torvane::testing::spokenPcm(QStringLiteral("please book the meeting room for tomorrow morning at nine"), 500);
  return pcm;
}

void BM_RealTimeFactor(benchmark::State& state) {
  SphinxDecoder decoder(SphinxDecoder::defaultModel());
  if (!decoder.ok()) {
    state.SkipWithError("no model");
    return;
  }
  const QByteArray& pcm = testSpeech();
  const auto* s = reinterpret_cast<const qint16*>(pcm.constData());
  const qsizetype n = pcm.size() / 2;
  const double audioSeconds = double(n) / 16000;
  double busy = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    decoder.begin();
    for (qsizetype at = 0; at < n; at += 1600) decoder.feed(s + at, std::min<qsizetype>(1600, n - at));
    benchmark::DoNotOptimize(decoder.finish());
    busy += t.nsecsElapsed() / 1e9;
  }
  state.counters["rtf"] = busy / (audioSeconds * double(state.iterations()));
  state.counters["audio_s"] = audioSeconds;
}
BENCHMARK(BM_RealTimeFactor)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_StopToFinalResult(benchmark::State& state) {
  torvane::testing::PulseServer pa;
  if (!pa.start()) {
    state.SkipWithError("no sound server");
    return;
  }
  torvane::testing::ensureQtApp();
  auto rec = makePocketsphinxRecognizer();
  if (!torvane::testing::runTask(rec->initialize({}, {}))) {
    state.SkipWithError("no recognizer");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QString partial, final;
    ListenOptions o;
    o.localeId = QStringLiteral("en_US");
    torvane::testing::runTask(rec->listen(o, [&](const SpeechResult& r) { (r.final ? final : partial) = r.words; }));
    pa.feed(testSpeech() + QByteArray(2500 * 32, '\0'));
    torvane::testing::waitWithEvents([&] { return pa.fed() && !partial.isEmpty(); }, std::chrono::seconds(60));
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    torvane::testing::runTask(rec->stop());
    total += t.nsecsElapsed() / 1e6;
    benchmark::DoNotOptimize(final);
  }
  state.counters["stop_to_final_ms"] = total / double(state.iterations());
  state.counters["release_to_send_ms"] = 1000 + total / double(state.iterations());
}
BENCHMARK(BM_StopToFinalResult)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
