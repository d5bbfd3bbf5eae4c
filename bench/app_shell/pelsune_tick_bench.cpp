// The project rooms section's one-second ticker with the whole window built: the real main
// window on My Projects, a room whose thread holds 2,000 messages and two live AI marks, and the
// section's clock moved on by a second before each tick. Per tick: the UI loop's time from the
// tick to the frame drawn after it, the part of the window that changed, and what the message
// list did (rows reset, inserted, removed or changed). Run under a display (Xvfb) or offscreen:
// `QT_QPA_PLATFORM=offscreen build/bench/pelsune_tick_bench`. Goal: only the pills change, under
// 2 ms a tick, the message list not laid out again.
#include <QAbstractItemModel>
#include <QAnimationDriver>
#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/chat/ai/chat_ai.h"
#include "bench/app_shell/home_section.h"
#include "app/chat/chat_service.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/pelsune/pelsune_controller.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/home_shell_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/ui_script.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

namespace {

// Holds every animation still (the pulse dots, the chat's typing bubble), so that a grab shows
// only what a tick changed.
class StillAnimations : public QAnimationDriver {
 public:
  void advance() override {}
  qint64 elapsed() const override { return 0; }
};

// The smallest rectangle holding every pixel that differs between two grabs.
QRect changed(const QImage& a, const QImage& b) {
  QRect r;
  if (a.size() != b.size()) return QRect(QPoint(0, 0), b.size());
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) r |= QRect(x, y, 1, 1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTemporaryDir support;
  setSupportDirOverride(support.path());
  const QString me = QStringLiteral("kim@example.com");
  torvane::bench::benchCore().state().setEmail(me);
  chat::ChatService& svc = torvane::bench::benchCore().chat();
  QCoro::waitFor(svc.bindAccount(7));
  qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  chat::ChatAiEnv aiEnv = chat::ChatAiEnv::appDefaults();
  aiEnv.now = [&nowMs] { return nowMs / 1000; };
  chat::ChatAi ai(svc, aiEnv);

  auto room = std::make_unique<chat::ChatThread>(QStringLiteral("room-bench"), QStringLiteral("Roadmap"), nowMs / 1000,
                                                 std::vector<chat::ChatMessage>{});
  room->isRoom = true;
  room->members = {me, QStringLiteral("lee@other.com"), QStringLiteral("park@other.com")};
  room->folder = support.path() + QStringLiteral("/Roadmap");
  for (int i = 0; i < 2000; ++i)
    room->messages.emplace_back(i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user,
                                QStringLiteral("message %1 — the plan, the numbers and what comes next").arg(i),
                                nowMs - (2000 - i) * 60000);
  const QString id = room->id;
  svc.store().addThread(std::move(room));
  svc.store().selectThread(id);
  auto beat = [&] {
    ai.liveMarks().note(id, QStringLiteral("lee@other.com"), true, 77, QStringLiteral("Lee's AI"),
                        QStringLiteral("Lap"));
    ai.liveMarks().note(id, QStringLiteral("park@other.com"), true, 78, QStringLiteral("Park's AI"),
                        QStringLiteral("Tower"));
  };
  beat();

  auto& env = ui::pelsuneEnv();
  env.nowMs = [&nowMs] { return nowMs; };
  env.tickMs = 0;  // ticked below, once per simulated second
  torvane::bench::startOnHomeSection(AppShell::pelsune);

  QQmlApplicationEngine engine;
  torvane::bench::benchCore().expose(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  window->resize(1100, 760);
  window->show();
  torvane::bench::FrameClock clock(*window);
  std::atomic<int>& frames = clock.frames;
  const std::atomic<Clock::time_point>& swapped = clock.swapped;
  auto settle = [&](int n) { clock.settle(n); };
  settle(5);
  QQuickItem* section = torvane::bench::openHomeSection(*window, clock, 1, QStringLiteral("pelsuneSection"));
  QQuickItem* strip = section ? ui::UiScript::findVisible(section, QStringLiteral("participantsStrip")) : nullptr;
  auto* c = section ? section->property("controller").value<ui::PelsuneController*>() : nullptr;
  QQuickItem* list = section ? ui::UiScript::findVisible(section, QStringLiteral("messageList")) : nullptr;
  if (!section || !strip || !c) {
    std::fprintf(stderr, "the projects section is not shown (section %d strip %d controller %d, window %dx%d)\n",
                 section != nullptr, strip != nullptr, c != nullptr, window->width(), window->height());
    std::function<void(QQuickItem*, int)> dump = [&](QQuickItem* it, int d) {
      if (!it || d > 9) return;
      if (!it->objectName().isEmpty())
        std::fprintf(stderr, "%*s%s visible=%d\n", d, "", qPrintable(it->objectName()), it->isVisible());
      for (QQuickItem* ch : it->childItems()) dump(ch, d + 1);
    };
    dump(window->contentItem(), 0);
    return 1;
  }
  // What the message list hears during the ticks.
  int listSignals = 0;
  if (auto* rows = list ? list->property("model").value<QAbstractItemModel*>() : nullptr) {
    QObject::connect(rows, &QAbstractItemModel::modelReset, [&] { ++listSignals; });
    QObject::connect(rows, &QAbstractItemModel::layoutChanged, [&] { ++listSignals; });
    QObject::connect(rows, &QAbstractItemModel::rowsInserted, [&] { ++listSignals; });
    QObject::connect(rows, &QAbstractItemModel::rowsRemoved, [&] { ++listSignals; });
    QObject::connect(rows, &QAbstractItemModel::dataChanged, [&] { ++listSignals; });
  } else {
    std::fprintf(stderr, "note: the message list's model was not found; its signals are not counted\n");
  }
  for (int i = 0; i < 3; ++i) {
    nowMs += 1000;
    c->tick();
    settle(2);
  }

  std::vector<double> ms, tickMs;
  QRect region, idleRegion;
  // What changes in a second without a tick: the chat's and the pills' own animations.
  for (int i = 0; i < 6; ++i) {
    const QImage a = window->grabWindow();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 150) app.processEvents(QEventLoop::AllEvents, 5);
    idleRegion |= changed(a, window->grabWindow());
  }
  int noFrame = 0;
  const int rebuildsBefore = c->rebuilds();
  for (int i = 0; i < 60; ++i) {
    nowMs += 1000;
    if (i % 20 == 19) beat();  // the marks keep beating, as their turns do every 30 s
    const QImage before = i % 10 == 0 ? window->grabWindow() : QImage();
    const int f0 = frames;
    const auto t0 = Clock::now();
    c->tick();
    tickMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    QElapsedTimer t;
    t.start();
    while (frames == f0 && t.elapsed() < 200) app.processEvents(QEventLoop::AllEvents, 1);
    if (frames == f0) {
      ++noFrame;
    } else {
      ms.push_back(std::chrono::duration<double, std::milli>(swapped.load() - t0).count());
    }
    if (!before.isNull()) region |= changed(before, window->grabWindow());
  }
  const int rebuilds = c->rebuilds() - rebuildsBefore;
  // What a tick changes with the animations held still.
  StillAnimations still;
  still.install();
  settle(3);
  QRect tickRegion;
  for (int i = 0; i < 5; ++i) {
    nowMs += 1000;
    const QImage before = window->grabWindow();
    c->tick();
    settle(2);
    tickRegion |= changed(before, window->grabWindow());
  }
  still.uninstall();
  std::sort(ms.begin(), ms.end());
  std::sort(tickMs.begin(), tickMs.end());
  const QRectF pills = strip->mapRectToScene(QRectF(0, 0, strip->width(), strip->height()));
  const double dpr = window->devicePixelRatio();
  const QRectF changedScene(region.x() / dpr, region.y() / dpr, region.width() / dpr, region.height() / dpr);
  std::printf(
      "pelsune tick, 2000 messages, 2 live marks: p50 %.2f ms  max %.2f ms per tick (%zu frames, %d ticks "
      "without a frame; goal 2 ms)\n",
      ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(), ms.size(), noFrame);
  std::printf("the tick itself (rebuild and bindings): p50 %.3f ms  max %.3f ms\n", tickMs[tickMs.size() / 2],
              tickMs.back());
  std::printf("changed without a tick (animations): %d,%d %dx%d\n", idleRegion.x(), idleRegion.y(), idleRegion.width(),
              idleRegion.height());
  const QRectF tickScene(tickRegion.x() / dpr, tickRegion.y() / dpr, tickRegion.width() / dpr,
                         tickRegion.height() / dpr);
  std::printf("changed by a tick, animations held still: %.0f,%.0f %.0fx%.0f: %s\n", tickScene.x(), tickScene.y(),
              tickScene.width(), tickScene.height(),
              pills.contains(tickScene) ? "inside the participants strip (the pills' times)" : "MORE THAN THE PILLS");
  std::printf(
      "changed while ticking, animations running: %.0f,%.0f %.0fx%.0f; participants strip %.0f,%.0f %.0fx%.0f: %s\n",
      changedScene.x(), changedScene.y(), changedScene.width(), changedScene.height(), pills.x(), pills.y(),
      pills.width(), pills.height(),
      pills.contains(changedScene) ? "inside the strip" : "the animations reach further");
  std::printf("section rebuilds %d in 60 ticks; message list signals %d%s\n", rebuilds, listSignals,
              list ? "" : " (list not found)");
  return 0;
}
