// The chat pane with a thread of 2,000 mixed messages (questions, answers with tool steps and
// model marks, notices, long texts with links): the time from selecting the thread to the first
// frame that shows its newest messages; frame intervals (QQuickWindow::frameSwapped) while the
// list scrolls to the oldest message and back, with find closed and with find open on a hit in
// every message (the 200,000-pixel cache); the cost of one store notification while it shows.
// Offscreen: `QT_QPA_PLATFORM=offscreen build/app/ui/chat_pane_bench`; under Xvfb:
// `xvfb-run -a build/app/ui/chat_pane_bench`. Goals under Xvfb, find closed: first frame under
// 300 ms, p95 under 16 ms, p99 under 33 ms.
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/chat/chat_service.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_section_controller.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

namespace {

chat::ChatMessage mixed(int i) {
  const int64_t ts = 1772460300 + i * 40;
  switch (i % 5) {
    case 0:
      return {chat::ChatRole::user,
              QStringLiteral("질문 %1: 예산 표를 정리해 줄래요? Can you sum up the budget?").arg(i), ts};
    case 1: {
      chat::ChatMessage m(chat::ChatRole::assistant,
                          QStringLiteral("Answer %1. The quarterly numbers are in `report.xlsx`; see "
                                         "https://example.com/q%1 for the draft.\n\n- revenue up\n- costs flat")
                              .arg(i),
                          ts);
      m.actions = {{QStringLiteral("Read"), QStringLiteral("report.xlsx")},
                   {QStringLiteral("Bash"), QStringLiteral("ls")}};
      m.model = QStringLiteral("sonnet");
      m.judgment = QStringLiteral("작업");
      return m;
    }
    case 2: return {chat::ChatRole::system, QStringLiteral("ℹ️ notice %1").arg(i), ts};
    case 3: {
      QString long_;
      for (int k = 0; k < 12; ++k) long_ += QStringLiteral("A longer line of the message number %1 goes on. ").arg(i);
      return {chat::ChatRole::assistant, long_, ts};
    }
    default: return {chat::ChatRole::user, QStringLiteral("short %1").arg(i), ts};
  }
}

struct Stats {
  double p50, p95, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.95), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QTemporaryDir support;
  setSupportDirOverride(support.path());
  const QString email = QStringLiteral("kim@example.com");
  chat::ChatEnv env;
  env.supportDir = [&] { return std::optional<QString>(support.path()); };
  env.email = [&] { return std::optional<QString>(email); };
  env.virtualId = [] { return std::optional<int64_t>(7001); };
  chat::ChatService svc(env);
  QCoro::waitFor(svc.bindAccount(7));
  auto t = std::make_unique<chat::ChatThread>(QStringLiteral("big"), QStringLiteral("Big"), 1772460300,
                                              std::vector<chat::ChatMessage>{});
  for (int i = 0; i < 2000; ++i) t->messages.push_back(mixed(i));
  svc.store().addThread(std::move(t));
  svc.store().addThread(std::make_unique<chat::ChatThread>(QStringLiteral("small"), QStringLiteral("Small"), 1772460300,
                                                           std::vector<chat::ChatMessage>{mixed(0)}));
  svc.store().setCurrentId(QStringLiteral("small"));

  auto& sectionEnv = ui::ChatSectionEnv::current();
  sectionEnv.service = [&]() -> chat::ChatService& { return svc; };
  sectionEnv.email = [&] { return email; };
  sectionEnv.virtualId = [] { return int64_t{7001}; };
  sectionEnv.overlayIp = [] { return QString(); };
  sectionEnv.startStore = false;
  auto& paneEnv = ui::ChatPaneEnv::current();
  paneEnv.appState = []() -> QObject* { return nullptr; };
  paneEnv.devices = [] { return std::vector<RemoteDevice>(); };

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent comp(&engine);
  comp.setData(R"(
import QtQuick
import Torvane.Chat
Window {
    width: 800; height: 900; visible: true
    property alias section: s
    ChatSection { id: s; anchors.fill: parent }
})",
               QUrl());
  auto* window = qobject_cast<QQuickWindow*>(comp.create());
  if (!window) {
    std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
    return 1;
  }
  std::vector<Clock::time_point> swaps;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window, [&] { swaps.push_back(Clock::now()); }, Qt::DirectConnection);
  auto pump = [&](int frames) {
    const size_t target = swaps.size() + static_cast<size_t>(frames);
    QElapsedTimer el;
    el.start();
    while (swaps.size() < target && el.elapsed() < 500) {
      window->update();
      app.processEvents(QEventLoop::AllEvents, 5);
    }
  };
  pump(5);
  auto* section = window->property("section").value<QQuickItem*>();
  auto* list = section->property("list").value<QQuickItem*>();
  auto* model = section->property("model").value<ui::ChatSectionController*>();

  // Selecting the thread: until a frame shows its newest message.
  const auto t0 = Clock::now();
  svc.store().setCurrentId(QStringLiteral("big"));
  svc.store().notifyThreads();
  QElapsedTimer el;
  el.start();
  double firstMs = -1;
  while (el.elapsed() < 10000) {
    app.processEvents(QEventLoop::AllEvents, 1);
    QQuickItem* newest = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, newest), Q_ARG(int, 0));
    if (newest && list->property("count").toInt() == 2000 && !swaps.empty() && swaps.back() > t0 &&
        model->listOffset() < 1) {
      firstMs = std::chrono::duration<double, std::milli>(swaps.back() - t0).count();
      break;
    }
    window->update();
  }
  pump(5);

  // Scrolling to the oldest message and back, 400 pixels a frame (a fast fling).
  auto scroll = [&](int maxFrames) {
    std::vector<double> intervals;
    pump(30);  // the list settles at its newest end first
    const double newestY = list->property("contentY").toDouble();
    auto run = [&](int direction) {
      double lastY = 0;
      int still = 0;
      for (int i = 0; i < maxFrames; ++i) {
        const double y = list->property("contentY").toDouble();
        const double origin = list->property("originY").toDouble();
        const double top = origin - list->property("topMargin").toDouble();
        if (direction < 0 && y <= top + 1) break;
        // At an end the list does not move and draws no frame: the run is over.
        still = i > 0 && std::abs(y - lastY) < 0.5 ? still + 1 : 0;
        if (still >= 5) break;
        lastY = y;
        if (direction > 0 && y >= newestY - 1) break;
        list->setProperty("contentY", direction < 0 ? std::max(top, y - 400) : std::min(newestY, y + 400));
        const size_t before = swaps.size();
        pump(1);
        if (swaps.size() > before && before > 0)
          intervals.push_back(std::chrono::duration<double, std::milli>(swaps.back() - swaps[before - 1]).count());
        if (i % 500 == 499)
          std::fprintf(stderr, "  %d frames, contentY %.0f of %.0f, last %.1f ms\n", i + 1, y, top,
                       intervals.empty() ? 0.0 : intervals.back());
      }
    };
    run(-1);
    run(+1);
    return intervals;
  };
  const Stats closed = stats(scroll(1500));
  std::printf("chat pane, 2000 mixed messages (%s)\n", qPrintable(QGuiApplication::platformName()));
  std::printf("  select to first frame of the newest: %.1f ms\n", firstMs);
  std::printf("  scroll, find closed: p50 %.2f  p95 %.2f  p99 %.2f  max %.2f ms\n", closed.p50, closed.p95, closed.p99,
              closed.max);
  std::fflush(stdout);

  QMetaObject::invokeMethod(model, "openFind");
  pump(2);
  auto* field = section->property("findField").value<QQuickItem*>();
  field->setProperty("text", QStringLiteral("1"));
  model->runFind();
  pump(30);
  QMetaObject::invokeMethod(list, "positionViewAtBeginning");
  pump(5);
  const int hits = model->property("findHits").toList().size();
  const Stats open = stats(scroll(100));
  QMetaObject::invokeMethod(model, "closeFind");
  pump(5);

  // One store notification while the thread shows.
  std::vector<double> notify;
  for (int i = 0; i < 50; ++i) {
    const auto n0 = Clock::now();
    svc.store().notifyThreads();
    notify.push_back(std::chrono::duration<double, std::milli>(Clock::now() - n0).count());
    pump(1);
  }
  const Stats note = stats(notify);

  std::printf("  scroll, find open (%d hits): p50 %.2f  p95 %.2f  p99 %.2f  max %.2f ms\n", hits, open.p50, open.p95,
              open.p99, open.max);
  std::printf("  one store notification: p50 %.3f  p99 %.3f ms\n", note.p50, note.p99);
  delete window;
  return 0;
}
