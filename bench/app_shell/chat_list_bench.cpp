// The sidebar's chat list over 100, 1,000 and 5,000 threads (a quarter of them rooms in
// three-level trees, 10 busy): the list's own handling of one store notification (rows rebuilt
// and the shown rows updated) and the time from the notification to the list's next frame,
// and the frame times (beforeSynchronizing to frameSwapped) and frame intervals while the 10 busy
// tiles animate. Beside each, in the same run, a bare ListView of the same rows (title and second
// line as plain Text) whose every row is told it changed, to its next frame: ours, the baseline
// and the ratio. Offscreen: `QT_QPA_PLATFORM=offscreen build/app/ui/chat_list_bench`; under
// Xvfb: `xvfb-run -a build/app/ui/chat_list_bench`. Goals: at 1,000 threads at most 5 ms per
// notification, p95 frame at most 16 ms, notification to frame at most 1.5x the bare list's.
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringListModel>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/support_dir.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/shell/shell_nav.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50, p95, p99;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.95), at(0.99)};
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// n threads: three quarters plain chats, a quarter rooms as trees of a root, two sub-rooms and a
// sub-sub-room; the 10 newest rooms are busy.
void fill(chat::ChatService& svc, int n) {
  const int64_t now = 1772460300;
  int rooms = 0;
  for (int i = 0; i < n; ++i) {
    auto t = std::make_unique<chat::ChatThread>(QStringLiteral("t%1").arg(i), QStringLiteral("Thread %1").arg(i),
                                                now - i * 60, std::vector<chat::ChatMessage>{});
    t->messages.push_back(chat::ChatMessage(chat::ChatRole::user, QStringLiteral("question %1").arg(i), now - i * 60));
    t->messages.push_back(chat::ChatMessage(chat::ChatRole::assistant, QStringLiteral("answer %1").arg(i),
                                            now - i * 60));
    if (i % 4 == 0) {
      t->isRoom = true;
      const int k = rooms++ % 4;  // 0 root, 1 and 2 its sub-rooms, 3 the first sub-room's sub-room
      const int root = i - 4 * k;
      if (k == 1 || k == 2) t->parentId = QStringLiteral("t%1").arg(root);
      if (k == 3) t->parentId = QStringLiteral("t%1").arg(root + 4);
    }
    svc.store().addThread(std::move(t));
  }
  int busy = 0;
  for (int i = 0; i < n && busy < 10; i += 4, ++busy) testHoldBusy(svc.store(), QStringLiteral("t%1").arg(i));
}

const char* kBareRowsQml = R"(
import QtQuick
import Torvane.Kit
Window {
    width: 320; height: 900; visible: true
    property alias list: list
    ListView {
        id: list
        anchors.fill: parent
        delegate: Column {
            required property string display
            width: ListView.view.width
            padding: 8
            Text { text: display; font.family: Theme.fontFamily; font.pixelSize: 13; color: Theme.textPrimary }
            Text { text: display; font.family: Theme.fontFamily; font.pixelSize: 12; color: Theme.textMuted }
        }
    }
})";

// The bare list of `n` rows: every row told it changed, to the next frame; the notify->frame times.
std::vector<double> bareNotifyToFrame(QQmlEngine& engine, int n) {
  QStringList titles;
  for (int i = 0; i < n; ++i) titles << QStringLiteral("Thread %1").arg(i);
  QStringListModel rows(titles);
  QQmlComponent comp(&engine);
  comp.setData(kBareRowsQml, QUrl());
  auto* window = qobject_cast<QQuickWindow*>(comp.create());
  if (!window) {
    std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
    return {};
  }
  window->property("list").value<QObject*>()->setProperty("model", QVariant::fromValue<QObject*>(&rows));
  std::vector<Clock::time_point> swaps;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window, [&] { swaps.push_back(Clock::now()); }, Qt::DirectConnection);
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) QGuiApplication::processEvents(QEventLoop::AllEvents, 5);
  std::vector<double> out;
  for (int r = 0; r < 30; ++r) {
    const size_t before = swaps.size();
    const auto t0 = Clock::now();
    emit rows.dataChanged(rows.index(0), rows.index(n - 1));
    window->update();
    QElapsedTimer el;
    el.start();
    while (swaps.size() == before && el.elapsed() < 2000) QGuiApplication::processEvents(QEventLoop::AllEvents, 1);
    if (swaps.size() > before) out.push_back(ms(swaps.back() - t0));
  }
  delete window;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  std::printf(
      "threads  handled p50/p95 ms  notify->frame p50/p95 ms  frame p50/p95/p99 ms  interval p50/p95/p99 ms  "
      "bare notify->frame p50/p95 ms  ratio p95\n");
  for (const int n : {100, 1000, 5000}) {
    QTemporaryDir support;
    setSupportDirOverride(support.path());
    chat::testing::FakeChatEnv env;
    env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
    env.account->email = [] { return std::optional<QString>(QStringLiteral("kim@example.com")); };
    env.account->virtualId = [] { return std::optional<int64_t>(7001); };
    auto svc = std::make_unique<chat::ChatService>(env);
    QCoro::waitFor(svc->bindAccount(7));
    fill(*svc, n);
    // The list's controllers take their parts from the engine, as the app's composition hands them.
    torvane::testing::TestCore core;
    ui::ChatListEnv& le = core.chatList();
    le.service = [&]() -> chat::ChatService& { return *svc; };
    le.email = [] { return std::optional<QString>(); };  // signed out: no own marks
    le.message = [](const QString&, int) {};

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    core.nav().setListTab(ui::ShellNav::Pelsune);
    qml::CoreParts parts = core.parts();
    parts.chat = svc.get();
    qml::exposeCore(engine, parts);
    QQmlComponent comp(&engine);
    comp.setData(R"(
import QtQuick
import Torvane.Chats
Window {
    width: 320; height: 900; visible: true
    ChatList { anchors.fill: parent }
})",
                 QUrl());
    auto* window = qobject_cast<QQuickWindow*>(comp.create());
    if (!window) {
      std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
      return 1;
    }
    std::vector<Clock::time_point> swaps;
    Clock::time_point syncAt{};
    std::vector<double> frames;
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { syncAt = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
          swaps.push_back(Clock::now());
          if (syncAt != Clock::time_point{}) frames.push_back(ms(swaps.back() - syncAt));
        },
        Qt::DirectConnection);
    auto pumpFor = [&](int msecs) {
      QElapsedTimer el;
      el.start();
      while (el.elapsed() < msecs) app.processEvents(QEventLoop::AllEvents, 5);
    };
    pumpFor(500);

    // One notification to the next frame.
    std::vector<double> notify, handled;
    for (int r = 0; r < 30; ++r) {
      const size_t before = swaps.size();
      const auto t0 = Clock::now();
      svc->store().notifyThreads();
      handled.push_back(ms(Clock::now() - t0));
      window->update();
      QElapsedTimer el;
      el.start();
      while (swaps.size() == before && el.elapsed() < 2000) app.processEvents(QEventLoop::AllEvents, 1);
      notify.push_back(ms(swaps.back() - t0));
    }
    // The busy tiles animating, nothing else changing.
    frames.clear();
    const size_t from = swaps.size();
    pumpFor(3000);
    std::vector<double> intervals;
    for (size_t i = from + 1; i < swaps.size(); ++i) intervals.push_back(ms(swaps[i] - swaps[i - 1]));
    delete window;
    const Stats hd = stats(handled), nt = stats(notify), fr = stats(frames), iv = stats(intervals);
    const Stats bare = stats(bareNotifyToFrame(engine, n));
    std::printf(
        "%7d  %6.2f / %6.2f   %8.2f / %6.2f          %5.2f / %5.2f / %5.2f    %5.2f / %5.2f / %5.2f    "
        "%8.2f / %6.2f            %5.2fx\n",
        n, hd.p50, hd.p95, nt.p50, nt.p95, fr.p50, fr.p95, fr.p99, iv.p50, iv.p95, iv.p99, bare.p50, bare.p95,
        bare.p95 > 0 ? nt.p95 / bare.p95 : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
