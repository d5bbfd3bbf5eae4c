// The settings page's theme and language switches with the whole window built: the real main
// window on the settings section, 2,000 threads in the chat store, a click on a theme card (or a
// language chosen from the list) to the first frame drawn in the new look. Run under a display
// (Xvfb): `xvfb-run -a build/bench/settings_switch_bench`. Goal: within the theme animation's
// 200 ms.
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
  AppState::instance().setEmail(QStringLiteral("kim@example.com"));
  chat::ChatService& svc = chat::ChatService::instance();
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
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  window->show();
  torvane::bench::FrameClock clock(*window);
  int& frames = clock.frames;
  const Clock::time_point& swapped = clock.swapped;
  auto settle = [&](int n) { clock.settle(n); };
  settle(5);
  if (!torvane::bench::openHomeSection(*window, clock, 3, QStringLiteral("settingsSection"))) {
    std::fprintf(stderr, "the settings section is not shown\n");
    return 1;
  }

  // One switch: `act` at t0, then the first frame after it.
  auto measure = [&](const std::function<void()>& act) {
    const int before = frames;
    const auto t0 = Clock::now();
    act();
    QElapsedTimer t;
    t.start();
    while (frames == before && t.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 1);
    const double ms = std::chrono::duration<double, std::milli>(swapped - t0).count();
    settle(3);
    return ms;
  };
  auto report = [](const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s, 2000 threads: p50 %.1f ms  max %.1f ms (%zu switches; goal 200 ms)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
  };

  std::vector<double> theme, lang;
  for (int i = 0; i < 20; ++i) {
    theme.push_back(measure([&] {
      QQuickItem* card = ui::UiScript::findVisible(window->contentItem(),
                                                   i % 2 ? QStringLiteral("themeCard1") : QStringLiteral("themeCard0"));
      if (card) click(*window, *card);
    }));
  }
  for (int i = 0; i < 20; ++i) {
    // The list's choice as the drop-down gives it.
    lang.push_back(measure([&] {
      LocaleController::instance().set(AppLocale{QString::fromLatin1(i % 2 ? "en" : "ja"), {}});
    }));
  }
  report("theme switch", theme);
  report("language switch", lang);
  return 0;
}
