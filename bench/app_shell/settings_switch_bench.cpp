// The settings page's theme and language switches with the whole window built: the real main
// window on the settings section, 2,000 threads in the chat store, a click on a theme card (or a
// language chosen from the list) to the first frame drawn in the new look, with the process's CPU
// time to that frame and the time until every section of the new tree is made. Run under a display
// (Xvfb): `xvfb-run -a build/bench/settings_switch_bench`, or offscreen with
// QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software. Goal: within the theme animation's 200 ms.
#include <sys/resource.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QApplication>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/chat/chat_service.h"
#include "bench/app_shell/home_section.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/locale_controller.h"
#include "app/core/support_dir.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/home_shell_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/ui_script.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

namespace {

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// A Loader under `item` still making its item.
bool loading(QQuickItem* item) {
  if (item->inherits("QQuickLoader") && item->property("status").toInt() == 2) return true;
  const QList<QQuickItem*> children = item->childItems();
  return std::any_of(children.begin(), children.end(), loading);
}

void click(QQuickWindow& w, QQuickItem& item) {
  const QPointF p = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
  QMouseEvent press(QEvent::MouseButtonPress, p, p, w.mapToGlobal(p.toPoint()), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, p, p, w.mapToGlobal(p.toPoint()), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &release);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTemporaryDir support;
  setSupportDirOverride(support.path());
  torvane::bench::benchCore().state().setEmail(QStringLiteral("kim@example.com"));
  chat::ChatService& svc = torvane::bench::benchCore().chat();
  QCoro::waitFor(svc.bindAccount(7));
  for (int i = 0; i < 2000; ++i) {
    auto t = std::make_unique<chat::ChatThread>(QStringLiteral("t%1").arg(i), QStringLiteral("대화 %1 · chat").arg(i),
                                                1772460300 + i, std::vector<chat::ChatMessage>{});
    t->messages.emplace_back(chat::ChatRole::user, QStringLiteral("hello %1").arg(i), 1772460300 + i);
    t->isRoom = i % 4 == 0;
    svc.store().addThread(std::move(t));
  }
  torvane::bench::startOnHomeSection(AppShell::settings);

  QQmlApplicationEngine engine;
  torvane::bench::benchCore().expose(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  window->show();
  torvane::bench::FrameClock clock(*window);
  std::atomic<int>& frames = clock.frames;
  const std::atomic<Clock::time_point>& swapped = clock.swapped;
  auto settle = [&](int n) { clock.settle(n); };
  settle(5);
  if (!torvane::bench::openHomeSection(*window, clock, 3, QStringLiteral("settingsSection"))) {
    std::fprintf(stderr, "the settings section is not shown\n");
    return 1;
  }

  struct Switch {
    std::vector<double> ms, cpu, built;
  };
  // One switch: `act` at t0, then the first frame after it, then every section made.
  auto measure = [&](Switch& into, const std::function<void()>& act) {
    const int before = frames;
    const auto t0 = Clock::now();
    const double cpu0 = cpuMs();
    act();
    QElapsedTimer t;
    t.start();
    while (frames == before && t.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 1);
    into.ms.push_back(std::chrono::duration<double, std::milli>(swapped.load() - t0).count());
    into.cpu.push_back(cpuMs() - cpu0);
    while (loading(window->contentItem()) && t.elapsed() < 10000) settle(1);
    into.built.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle(3);
  };
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto report = [&](const char* what, const Switch& s) {
    std::printf(
        "%s, 2000 threads: p50 %.1f ms  max %.1f ms  (CPU p50 %.1f ms; every section made p50 %.1f ms; %zu "
        "switches; goal 200 ms)\n",
        what, p50(s.ms), *std::max_element(s.ms.begin(), s.ms.end()), p50(s.cpu), p50(s.built), s.ms.size());
  };

  Switch theme, lang;
  for (int i = 0; i < 20; ++i) {
    measure(theme, [&] {
      QQuickItem* card = ui::UiScript::findVisible(window->contentItem(),
                                                   i % 2 ? QStringLiteral("themeCard1") : QStringLiteral("themeCard0"));
      if (card) click(*window, *card);
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The list's choice as the drop-down gives it.
    measure(lang, [&] { LocaleController::instance().set(AppLocale{QString::fromLatin1(i % 2 ? "en" : "ja"), {}}); });
  }
  report("theme switch", theme);
  report("language switch", lang);
  return 0;
}
