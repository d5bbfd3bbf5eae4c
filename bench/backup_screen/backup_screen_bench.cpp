// The backup section against the real service with 100,000 rows in its index, in a private
// network namespace: the time from the last key of a search to its rows drawn, the longest
// stall of the UI loop meanwhile, and the CPU the 2 s status poll costs while nothing shows it.
// Run as root: backup_screen_bench [seconds of the poll run, default 30].
#include <sys/resource.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/backup/backup_controller.h"
#include "app/ui/backup/backup_query.h"
#include "service/src/backup/upload_index.h"

using namespace torvane;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void writeIndex(const std::string& dir, int rows) {
  QDir().mkpath(QString::fromStdString(dir));
  std::ofstream out(dir + "/" + service::kBackupIndexFile);
  const char* kinds[] = {"photo", "report", "invoice", "holiday", "scan"};
  for (int i = 0; i < rows; ++i) {
    service::IndexRow r;
    r.root = "r1";
    r.path = "year" + std::to_string(2000 + i % 25) + "/" + kinds[i % 5] + "_" + std::to_string(i) + ".jpg";
    r.size = 1000 + static_cast<uint64_t>(i);
    r.mtime = 1700000000000 + i;
    r.uploaded_ms = 1700000000000 + i;
    r.dest = "NAS";
    out << service::index_row_line(r) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pollSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);

  testkit::TempDir data("backup-screen-bench");
  writeIndex(data.path() + "/Torvane", 100000);
  testkit::Netns ns("bkb");
  testkit::Child service = testkit::Child::start({TORVANE_BINARY_DIR "/service/torvane_service", "--console"},
                                                 {{"ProgramData", data.path()},
                                                  {"TORVANE_STUN_SERVERS", ""},
                                                  {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                                                 data.path() + "/service.log", &ns);
  torvane::testing::EnterNetns inside(ns);
  if (!inside.ok()) {
    std::fprintf(stderr, "cannot enter the namespace (run as root)\n");
    return 1;
  }
  const app::IpcEndpoint ep;
  app::BackupQuery query(ep, 250);
  if (!torvane::testing::waitWithEvents([&] { return query.answered() && query.error().isEmpty(); }, 60s)) {
    // The first query may come before the service listens: ask again until it answers.
    for (int i = 0; i < 60 && (!query.answered() || !query.error().isEmpty()); ++i) {
      query.search(QString());
      torvane::testing::waitWithEvents([&] { return query.answered() && !query.loading(); }, 2s);
    }
  }
  if (!query.error().isEmpty() || !query.answered()) {
    std::fprintf(stderr, "the service did not answer: %s\n", qPrintable(query.error()));
    torvane::testing::stopChildren({&service});
    return 1;
  }

  // The panel on screen, fed by the same query object.
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.setInitialProperties({{QStringLiteral("query"), QVariant::fromValue(static_cast<QObject*>(&query))}});
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Backup/BackupQueryPanel.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "the panel did not load\n");
    torvane::testing::stopChildren({&service});
    return 1;
  }
  view.resize(420, 900);
  view.show();

  // The longest gap between ticks of a 1 ms timer, less the 1 ms itself.
  QElapsedTimer clock;
  clock.start();
  qint64 lastTick = 0, stall = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (lastTick) stall = std::max(stall, now - lastTick - 1000000);
    lastTick = now;
  });

  std::vector<double> latencies;
  const QStringList texts = {QStringLiteral("photo"), QStringLiteral("report_9"), QStringLiteral("year2011"),
                             QStringLiteral("nothing-like-this"), QStringLiteral("holiday_4")};
  bool swapped = false;
  QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  ticker.start(1);
  for (int round = 0; round < 4; ++round)
    for (const QString& t : texts) {
      const QString text = t + QString::number(round);
      bool shown = false;
      // Every row in the view's model (they go in slice by slice), then a frame.
      const auto c = QObject::connect(query.model(), &app::BackupRowsModel::completed, [&] {
        swapped = false;
        shown = true;
        view.update();  // a frame even when the rows look as before
      });
      // Five keys, the last one starts the clock.
      for (int k = 1; k < text.size() && k < 5; ++k) query.onChanged(text.left(text.size() - 5 + k));
      const qint64 lastKey = clock.nsecsElapsed();
      query.onChanged(text);
      torvane::testing::waitWithEvents([&] { return shown && swapped; }, 30s);
      latencies.push_back(static_cast<double>(clock.nsecsElapsed() - lastKey) / 1e6);
      QObject::disconnect(c);
    }
  ticker.stop();
  std::sort(latencies.begin(), latencies.end());
  std::printf("search: last key to rows drawn, ms: median %.1f, max %.1f (%zu searches, 250 ms debounce included)\n",
              latencies[latencies.size() / 2], latencies.back(), latencies.size());
  std::printf("search: longest UI loop stall: %.1f ms\n", static_cast<double>(stall) / 1e6);

  // The poll with nothing on screen.
  view.hide();
  {
    app::BackupController poll(ep, 2000, 5000);
    torvane::testing::waitWithEvents([&] { return poll.hasStatus(); }, 10s);
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop idle;
    QTimer::singleShot(pollSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double cpu = cpuSeconds() - cpu0;
    std::printf("hidden poll: %.3f%% of one core over %d s\n",
                100.0 * cpu / (static_cast<double>(wall.elapsed()) / 1e3), pollSeconds);
  }
  torvane::testing::stopChildren({&service});
  return 0;
}
