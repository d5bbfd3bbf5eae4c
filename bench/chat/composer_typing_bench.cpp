// Typing latency in a long draft: the time from a key event to the frame that shows it
// (QQuickWindow::frameSwapped), with a 20,000-character draft, a room of 60 members, a thread of
// 2,000 messages and a second section mirroring the first; p50 and p99 of 500 keys. Run under a
// display (Xvfb): `xvfb-run -a build/app/ui/composer_typing_bench`; DRAFT=<n> sets another draft
// length. Goal: p99 under 16 ms.
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/chat/chat_service.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_section_controller.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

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

  auto room = std::make_unique<chat::ChatThread>(QStringLiteral("room"), QStringLiteral("Room"), 1772460300,
                                                 std::vector<chat::ChatMessage>{});
  room->isRoom = true;
  room->members << email;
  for (int i = 1; i < 60; ++i) room->members << QStringLiteral("member%1@example.com").arg(i);
  for (int i = 0; i < 2000; ++i) {
    room->messages.emplace_back(
        i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user,
        QStringLiteral("message %1: 회의록과 예산 표를 정리했습니다. The quarterly numbers are in.").arg(i),
        1772460300 + i);
  }
  svc.store().addThread(std::move(room));
  svc.store().setCurrentId(QStringLiteral("room"));
  QString draft;
  while (draft.size() < 20000) draft += QStringLiteral("긴 초안의 한 줄입니다. A long draft line goes on and on. ");
  draft.truncate(qEnvironmentVariableIntValue("DRAFT") > 0 ? qEnvironmentVariableIntValue("DRAFT") : 20000);
  svc.store().composerDrafts()[QStringLiteral("room")] = {{}, draft};

  auto& sectionEnv = ui::ChatSectionEnv::current();
  sectionEnv.service = [&]() -> chat::ChatService& { return svc; };
  sectionEnv.email = [&] { return email; };
  sectionEnv.virtualId = [] { return int64_t{7001}; };
  sectionEnv.roster = [&](const chat::ChatThread& t) { return ui::composer::roomMentionTargets(t, email, 7001); };
  sectionEnv.startStore = false;

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent comp(&engine);
  comp.setData(R"(
import QtQuick
import Torvane.Chat
Window {
    width: 1400; height: 800; visible: true
    property alias first: a
    Row {
        ChatSection { id: a; width: 700; height: 800 }
        ChatSection { width: 700; height: 800 }
    }
})",
               QUrl());
  auto* window = qobject_cast<QQuickWindow*>(comp.create());
  if (!window) {
    std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
    return 1;
  }
  std::atomic<int64_t> swappedAt{0};
  std::atomic<int> frames{0};
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [&] {
        swappedAt = Clock::now().time_since_epoch().count();
        ++frames;
      },
      Qt::DirectConnection);
  auto waitFrames = [&](int n) {
    const int target = frames + n;
    QElapsedTimer t;
    t.start();
    while (frames < target && t.elapsed() < 5000) {
      window->update();
      app.processEvents(QEventLoop::AllEvents, 10);
    }
  };
  waitFrames(5);
  auto* first = window->property("first").value<QQuickItem*>();
  auto* input = first ? first->property("input").value<QQuickItem*>() : nullptr;
  if (!input || input->property("text").toString().size() != draft.size()) {
    std::fprintf(stderr, "the draft did not reach the composer\n");
    return 1;
  }
  input->forceActiveFocus();
  input->setProperty("cursorPosition", static_cast<int>(draft.size()));
  waitFrames(3);

  std::vector<double> ms;
  for (int i = 0; i < 500; ++i) {
    const int before = frames;
    const auto t0 = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(window, &release);
    QElapsedTimer t;
    t.start();
    while (frames == before && t.elapsed() < 2000) app.processEvents(QEventLoop::AllEvents, 1);
    ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::duration(swappedAt.load()) - t0.time_since_epoch()).count());
    if (i % 10 == 9) svc.store().notifyThreads();  // the second section mirrors at notifications
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf(
      "composer typing, 20000-char draft, 2000 messages, 60 members, mirrored: p50 %.2f ms  p99 %.2f ms  "
      "max %.2f ms (500 keys)\n",
      at(0.5), at(0.99), ms.back());
  delete window;
  return 0;
}
