// The home shell's cost: the sign-in screen's first frame, then sign-in to the home shell's first
// frame with 5,000 threads in the chat store (ms, resident memory), then an idle stretch with the
// tunnel active: frames drawn and CPU time with the window shown, and again hidden to the tray.
//   home_shell_bench [idle seconds, default 60]
// Runs offscreen with the software scene graph, in a temporary support folder.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "app/chat/chat_service.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/tests/support/app_state_access.h"
#include "bench/app_shell/home_section.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/ui_script.h"

using namespace torvane::app;

namespace {

// Resident memory as Linux reports it, or -1 when the file can't be opened or has no such line. A
// line "VmRSS:   84212 kB" loses its six-character label, is trimmed and split at the space, and
// gives 84212.
long rssKiB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// User plus system time of the whole process, its threads taken together, so it is the difference
// of two readings that tells what a stretch cost. 1 s and 250,000 µs come to 1250 ms.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Waits for the next frame of `w` in which `ready` holds; the elapsed ms since `t` started.
qint64 nextFrame(QQuickWindow& w, const QElapsedTimer& t, const std::function<bool()>& ready) {
  // Stays -1 when no fitting frame comes before the timeout, and is then printed as it is.
  qint64 at = -1;
  QEventLoop loop;
  // `ready` is asked after each swap, so frames drawn before the wanted page appears are passed
  // over.
  auto c = QObject::connect(&w, &QQuickWindow::frameSwapped, &loop, [&] {
    if (!ready()) return;
    at = t.elapsed();
    loop.quit();
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  // Asks for a frame, since a scene that doesn't change draws none and the loop would wait out its
  // 30 s.
  w.update();
  loop.exec();
  QObject::disconnect(c);
  return at;
}

// Requests no frame itself, unlike nextFrame(), so the count is what the scene draws of its own
// accord: 0 when nothing in it asks for a repaint.
int countFrames(QQuickWindow& w, int seconds) {
  int frames = 0;
  auto c = QObject::connect(&w, &QQuickWindow::frameSwapped, [&] { ++frames; });
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(c);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is chosen when QApplication is constructed, so this has to be set before it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir support;
  qputenv("TORVANE_SUPPORT_DIR", support.path().toUtf8());
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  // Text that is not a number parses to 0, and both idle stretches then end at once.
  const int idle = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 60;

  torvane::bench::benchCore().appRoot().setStart(false, false);
  QElapsedTimer t;
  // Started before the engine exists, so signInMs includes making it and loading the QML.
  t.start();
  QQmlApplicationEngine engine;
  torvane::bench::benchCore().expose(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
  auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!w) return 1;
  w->show();
  auto shown = [w](const char* name) { return ui::UiScript::findVisible(w->contentItem(), name) != nullptr; };
  const qint64 signInMs = nextFrame(*w, t, [&] { return shown("loginScreen"); });
  const long signInRss = rssKiB();

  chat::ChatStore& store = torvane::bench::benchCore().chat().store();
  for (int i = 0; i < 5000; ++i) {
    auto th = std::make_unique<chat::ChatThread>(QStringLiteral("%1_t%2").arg(1700000000000LL + i).arg(i),
                                                 QStringLiteral("Thread %1").arg(i), i,
                                                 std::vector<chat::ChatMessage>{});
    th->isRoom = i % 3 == 0;
    store.addThread(std::move(th));
  }
  // One notice for the whole batch, sent before the clock restarts, so homeMs leaves out filling
  // the store.
  store.notifyThreads();
  t.restart();
  QMetaObject::invokeMethod(w, "showPage", Q_ARG(QVariant, QStringLiteral("home")));
  const qint64 homeMs = nextFrame(*w, t, [&] { return shown("homeShell"); });
  const long homeRss = rssKiB();

  AppState& st = torvane::bench::benchCore().state();
  AppStateTestAccess::tunnelState(st) = TunnelState::active;
  AppStateTestAccess::tunnelAddress(st) = QStringLiteral("100.64.0.1");
  // The two fields were written directly through the test access, so the signal is sent by hand
  // for its listeners to learn of them.
  emit st.tunnelChanged();
  double c0 = cpuMs();
  const int framesShown = countFrames(*w, idle);
  const double cpuShown = cpuMs() - c0;
  w->hide();
  // Read again after hide(), so the cost of hiding the window isn't counted.
  c0 = cpuMs();
  const int framesHidden = countFrames(*w, idle);
  const double cpuHidden = cpuMs() - c0;

  std::printf("sign-in screen first frame: %lld ms, RSS %ld KiB\n", static_cast<long long>(signInMs), signInRss);
  std::printf("home shell first frame after sign-in (5000 threads): %lld ms, RSS %ld KiB\n",
              static_cast<long long>(homeMs), homeRss);
  std::printf("idle %d s, tunnel active, window shown: %d frames, CPU %.0f ms\n", idle, framesShown, cpuShown);
  std::printf("idle %d s, tunnel active, window hidden: %d frames, CPU %.0f ms\n", idle, framesHidden, cpuHidden);
  return 0;
}
