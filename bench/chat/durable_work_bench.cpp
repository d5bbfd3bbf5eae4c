// Durable work on the UI loop: one pass of the background-job watch over 1,000 job folders and
// one pass of the talk-job watch over 1,000 result files (first pass, which posts them all, and a
// steady pass, which finds nothing new), each with the longest stall of the loop as a 1 ms timer
// sees it; and the canon block of a room prompt with a 5,000-line canon and four parent canons.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app::chat;

namespace {

// The longest gap between two beats of a 1 ms timer while `run` runs on the loop, in ms.
double longestStall(const std::function<void()>& run) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst = 0;
  QTimer beat;
  beat.setInterval(1);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 t = clock.nsecsElapsed();
    worst = std::max(worst, t - last);
    last = t;
  });
  beat.start();
  last = clock.nsecsElapsed();
  run();
  worst = std::max(worst, clock.nsecsElapsed() - last);
  return static_cast<double>(worst) / 1e6;
}

void BM_BgJobTick1000(benchmark::State& state) {
  testing::AiFixture f;
  const QString id = f.newThread();
  const QString store = f.chat.svc->store().dir().value_or("");
  const int64_t t0 = QDateTime::currentSecsSinceEpoch() - 3600;
  for (int i = 0; i < 1000; ++i) {
    const QString job = QStringLiteral("20260101-%1-abcd").arg(i, 6, 10, QLatin1Char('0'));
    const QString dir = BgJobStore::jobsDir(store) + "/" + job;
    QDir().mkpath(dir);
    testing::writeText(dir + "/label.txt", "job");
    testing::writeText(
        dir + "/job.json",
        QStringLiteral(R"({"id":"%1","thread":"%2","pid":1,"startedAt":%3})").arg(job, id).arg(t0).toUtf8());
    testing::writeText(dir + "/done.json", QStringLiteral(R"({"exit":0,"endedAt":%1})").arg(t0 + 5).toUtf8());
  }
  // Every job seen before: the steady pass of a store with many old jobs.
  testHoldBusy(f.chat.svc->store(), id);  // no follow-up turns in the measurement
  torvane::testing::runTask(f.ai->bgJobs().tick());
  double stall = 0;
  for (auto _ : state) {
    stall = std::max(stall, longestStall([&] { torvane::testing::runTask(f.ai->bgJobs().tick()); }));
  }
  state.counters["stall_ms"] = stall;
}
BENCHMARK(BM_BgJobTick1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_TalkJobTick1000(benchmark::State& state) {
  const bool first = state.range(0) == 1;
  double stall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Made and removed outside the timing (removing 1,100 files is no part of a pass).
    auto fixture = std::make_unique<testing::AiFixture>();
    auto folderDir = std::make_unique<QTemporaryDir>();
    testing::AiFixture& f = *fixture;
    const QTemporaryDir& folder = *folderDir;
    const QString room = f.newThread(true);
    f.edit(room, [&](ChatThread& t) { t.folder = folder.path(); });
    for (int j = 0; j < 100; ++j) {
      const QString dir = folder.path() + QStringLiteral("/.talk/jobs/j%1").arg(j, 3, 10, QLatin1Char('0'));
      QDir().mkpath(dir + "/results/pc-b");
      testing::writeText(dir + "/order.md", ("---\nthread: " + room + "\nto: pc-b\n---\nquery\n").toUtf8());
      for (int k = 0; k < 10; ++k)
        testing::writeText(dir + QStringLiteral("/results/pc-b/%1.md").arg(k),
                           QStringLiteral("---\nstatus: ok\n---\nresult %1 of %2\n").arg(k).arg(j).toUtf8());
    }
    if (!first) torvane::testing::runTask(f.ai->talkJobs().tick());
    state.ResumeTiming();
    stall = std::max(stall, longestStall([&] { torvane::testing::runTask(f.ai->talkJobs().tick()); }));
    state.PauseTiming();
    fixture.reset();
    folderDir.reset();
    state.ResumeTiming();
  }
  state.counters["stall_ms"] = stall;
}
BENCHMARK(BM_TalkJobTick1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CanonBlock5000(benchmark::State& state) {
  testing::AiFixture f;
  QTemporaryDir dirs;
  QString parent;
  QString id;
  for (int r = 0; r < 5; ++r) {
    id = f.newThread(true);
    const QString folder = dirs.path() + QStringLiteral("/r%1").arg(r);
    f.edit(id, [&](ChatThread& t) {
      t.folder = folder;
      if (!parent.isEmpty()) t.parentId = parent;
    });
    QDir().mkpath(folder);
    QString doc = "# 방\n## 결정 목록\n";
    for (int i = 1; i <= 200; ++i) doc += QStringLiteral("- #%1 · 2026-01-01 · 결정 문장 %1 · 근거: 사용자 1\n").arg(i);
    for (int i = 0; doc.count('\n') < 5000; ++i)
      doc += QStringLiteral("%1 절 %2 설계안 2026-01-02\n본문 줄\n본문 줄\n").arg(QString(2 + i % 3, '#')).arg(i);
    testing::writeText(folder + "/main.md", doc.toUtf8());
    parent = id;
  }
  const ChatThread& room = f.thread(id);
  for (auto _ : state) benchmark::DoNotOptimize(f.ai->canon().promptBlock(room));
}
BENCHMARK(BM_CanonBlock5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
