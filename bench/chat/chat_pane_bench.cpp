// The chat pane with a thread of 2,000 mixed messages (questions, answers with tool steps and
// model marks, notices, long texts with links): the time from selecting the thread to the first
// frame that shows its newest messages; frame intervals (QQuickWindow::frameSwapped) while the
// list scrolls to the oldest message and back, with find closed and with find open on a hit in
// every message (the 200,000-pixel cache); the cost of one store notification while it shows.
// Beside it, in the same run, a bare ListView of the same 2,000 texts as plain TextEdit rows in the
// same font, scrolled by the same steps; the scrolling is printed as ours, the baseline and the
// ratio. Offscreen: `QT_QPA_PLATFORM=offscreen build/app/ui/chat_pane_bench`; under Xvfb:
// `xvfb-run -a build/app/ui/chat_pane_bench`. Goals: scrolling p95 and p99 at most 1.5x the bare
// list's, no frame longer than 10x its p99; first frame under 300 ms. It also prints the items a
// row is made of (the delegate and every item under it), by the kind of message, against the bare
// list's one; BENCH_FRAME_LOG=<ms> prints every scrolling frame longer than that.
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
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/support_dir.h"
#include "app/composition/qml/core_parts.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/chat/link_preview_cache.h"
#include "app/ui/chat/rule_audit_dialog.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/core/preview_fetch.h"
#include "bench/chat/quick_baseline.h"

using namespace torvane::app;
using bench_quick::Clock;
using bench_quick::Stats;
using bench_quick::stats;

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

// Link previews as offline: every address finds nothing (the bench resolves no outside name).
class NoPreviews : public ui::PreviewFetcher {
 public:
  QCoro::Task<std::optional<QByteArray>> get(QUrl, QDeadlineTimer) override { co_return std::nullopt; }
};

int itemsUnder(const QQuickItem* item) {
  int n = 1;
  for (const QQuickItem* c : item->childItems()) n += itemsUnder(c);
  return n;
}

// The items of the rows the list holds now, summed by the kind of their message (mixed(i)'s
// i % 5; transfer and typing rows are left out).
void countItems(QQuickItem* list, std::vector<int>& items, std::vector<int>& rows) {
  auto* content = list->property("contentItem").value<QQuickItem*>();
  if (!content) return;
  for (QQuickItem* row : content->childItems()) {
    const int index = row->property("messageIndex").toInt();
    if (!row->isVisible() || row->property("kind").toString() != QLatin1String("message") || index < 0) continue;
    items[static_cast<size_t>(index % 5)] += itemsUnder(row);
    rows[static_cast<size_t>(index % 5)] += 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QTemporaryDir support;
  setSupportDirOverride(support.path());
  const QString email = QStringLiteral("kim@example.com");
  chat::testing::FakeChatEnv env;
  env.files->supportDir = [&] { return std::optional<QString>(support.path()); };
  env.account->email = [&] { return std::optional<QString>(email); };
  env.account->virtualId = [] { return std::optional<int64_t>(7001); };
  chat::ChatService svc(env);
  QCoro::waitFor(svc.bindAccount(7));
  auto t = std::make_unique<chat::ChatThread>(QStringLiteral("big"), QStringLiteral("Big"), 1772460300,
                                              std::vector<chat::ChatMessage>{});
  for (int i = 0; i < 2000; ++i) t->messages.push_back(mixed(i));
  svc.store().addThread(std::move(t));
  svc.store().addThread(std::make_unique<chat::ChatThread>(QStringLiteral("small"), QStringLiteral("Small"), 1772460300,
                                                           std::vector<chat::ChatMessage>{mixed(0)}));
  svc.store().setCurrentId(QStringLiteral("small"));

  // The section's controllers take their environments from the engine.
  ui::ChatScreenEnvs envs;
  auto& sectionEnv = envs.section;
  sectionEnv.service = [&]() -> chat::ChatService& { return svc; };
  sectionEnv.email = [&] { return email; };
  sectionEnv.virtualId = [] { return int64_t{7001}; };
  sectionEnv.overlayIp = [] { return QString(); };
  sectionEnv.accountId = [] { return std::optional<int64_t>(7); };
  sectionEnv.lowMemoryNotice = [] { return std::optional<QString>(); };
  sectionEnv.startStore = false;
  auto& paneEnv = envs.pane;
  paneEnv.appState = []() -> QObject* { return nullptr; };
  paneEnv.devices = [] { return std::vector<RemoteDevice>(); };
  envs.text().setFetcher(std::make_shared<NoPreviews>());

  // The chat screens' app-wide objects, handed to the engine as the app's composition hands them.
  ui::ChatFontPrefs font(nullptr);
  ui::LinkPreviewCache previews(nullptr);
  ui::RuleAuditDialogs ruleAudit(nullptr);
  qml::CoreParts parts;
  parts.chatFont = &font;
  parts.linkPreviews = &previews;
  parts.ruleAudit = &ruleAudit;
  parts.chatScreens = &envs;
  QQmlEngine engine;
  qml::exposeCore(engine, parts);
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
  bench_quick::FrameClock paneClock(window);
  auto& swaps = paneClock.swaps;
  auto pump = [&](int frames) { paneClock.pump(frames); };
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
  auto scroll = [&](int maxFrames) { return bench_quick::scrollIntervals(paneClock, list, maxFrames); };
  std::vector<int> items(5), rows(5);
  countItems(list, items, rows);
  const Stats closed = stats(scroll(1500));
  countItems(list, items, rows);

  // The bare list of the same texts in a window of the list's size, scrolled the same way.
  QStringList newestFirst;
  for (int i = 1999; i >= 0; --i) newestFirst << mixed(i).text;
  auto* bareWindow = bench_quick::makeWindow(engine, bench_quick::kBareListQml);
  if (!bareWindow) return 1;
  bareWindow->setWidth(static_cast<int>(list->width()));
  bareWindow->setHeight(static_cast<int>(list->height()));
  bareWindow->setProperty("texts", newestFirst);
  bench_quick::FrameClock bareClock(bareWindow);
  auto* bareList = bareWindow->property("list").value<QQuickItem*>();
  bareClock.pump(10);
  const Stats bare = stats(bench_quick::scrollIntervals(bareClock, bareList, 1500));
  delete bareWindow;

  std::printf("chat pane, 2000 mixed messages (%s)\n", qPrintable(QGuiApplication::platformName()));
  std::printf("  select to first frame of the newest: %.1f ms\n", firstMs);
  bench_quick::printAgainst("scroll, find closed, against the bare list", closed, bare);
  {
    static const char* kinds[] = {"question", "answer with steps", "notice", "long answer", "short"};
    int all = 0, allRows = 0;
    std::printf("  items per row (the bare list: 1):");
    for (size_t k = 0; k < 5; ++k) {
      all += items[k];
      allRows += rows[k];
      std::printf(" %s %.1f%s", kinds[k], rows[k] ? static_cast<double>(items[k]) / rows[k] : 0.0, k < 4 ? "," : "");
    }
    std::printf("; mean %.1f over %d rows\n", allRows ? static_cast<double>(all) / allRows : 0.0, allRows);
  }

  QMetaObject::invokeMethod(model, "openFind");
  pump(2);
  auto* field = section->property("findField").value<QQuickItem*>();  // the view's own field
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
  std::printf("    ratio to the bare list: p95 %.2fx  p99 %.2fx\n", bench_quick::ratio(open.p95, bare.p95),
              bench_quick::ratio(open.p99, bare.p99));
  std::printf("  one store notification: p50 %.3f  p99 %.3f ms\n", note.p50, note.p99);
  delete window;
  return 0;
}
