// A shared folder's figures as its card counts them (dirStats, walked in slices on the loop),
// beside `find -type f | wc -l` and `du -sb` on the same tree, with the loop's longest stall
// while it runs. Trees of 10,000 and 100,000 small files in nested folders under /tmp.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "app/ui/shares/core/share_stats.h"

namespace {

void makeTree(const QString& root, int files) {
  for (int i = 0; i < files; ++i) {
    const QString dir = root + QStringLiteral("/d%1/e%2").arg(i / 1000).arg((i / 50) % 20);
    if (i % 50 == 0) QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/f%1.bin").arg(i));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(100 + i % 900, 'x'));
  }
}

double runShellMs(const QString& cmd) {
  QElapsedTimer t;
  t.start();
  QProcess p;
  p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), cmd});
  p.waitForFinished(-1);
  return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  std::printf("%-8s %12s %10s %10s %14s %16s\n", "files", "dirStats ms", "find ms", "du ms", "ratio to find",
              "longest stall ms");
  for (const int n : {10000, 100000}) {
    const QString root = tmp.path() + QStringLiteral("/t%1").arg(n);
    makeTree(root, n);
    runShellMs(QStringLiteral("find '%1' -type f | wc -l >/dev/null").arg(root));  // the same warm cache for all
    const double findMs = runShellMs(QStringLiteral("find '%1' -type f | wc -l >/dev/null").arg(root));
    const double duMs = runShellMs(QStringLiteral("du -sb '%1' >/dev/null").arg(root));

    // A 1 ms ticker on the loop: the longest gap between its ticks is the longest stall.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
    bool done = false;
    torvane::app::ui::DirStats stats;
    QElapsedTimer walk;
    auto task = [&]() -> QCoro::Task<void> {
      stats = co_await torvane::app::ui::dirStats(root);
      done = true;
    };
    last = clock.nsecsElapsed();
    tick.start();
    walk.start();
    auto t = task();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double walkMs = walk.nsecsElapsed() / 1e6;
    tick.stop();
    if (stats.files != n) std::fprintf(stderr, "counted %lld of %d files\n", static_cast<long long>(stats.files), n);
    std::printf("%-8d %12.1f %10.1f %10.1f %14.2f %16.1f\n", n, walkMs, findMs, duMs, walkMs / findMs, worst / 1e6);
  }
  return 0;
}
