// Typing latency in a long draft: the time from a key event to the frame that shows it
// (QQuickWindow::frameSwapped), with a 20,000-character draft, a room of 60 members, a thread of
// 2,000 messages and a second section mirroring the first; p50 and p99 of 500 keys, against a bare
// TextArea of the composer's size and font holding the same draft and taking the same keys in the
// same run. Offscreen or under Xvfb: `xvfb-run -a build/app/ui/composer_typing_bench`; DRAFT=<n>
// sets another draft length. Goal: p99 at most 1.5x the bare TextArea's. Also against two bare
// TextAreas, the second given the first's text where the second section mirrors (the keys after
// those frames draw both fields).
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/support_dir.h"
#include "app/composition/qml/core_parts.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/chat/link_preview_cache.h"
#include "app/ui/chat/rule_audit_dialog.h"
#include "app/ui/chat/chat_section_controller.h"
#include "bench/app_shell/bench_window.h"
#include "bench/chat/quick_baseline.h"

using namespace torvane::app;
using Clock = std::chrono::steady_clock;

using torvane::bench::FrameClock;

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

  // The sections' controllers take their environments from the engine.
  ui::ChatScreenEnvs envs;
  auto& sectionEnv = envs.section;
  sectionEnv.service = [&]() -> chat::ChatService& { return svc; };
  sectionEnv.email = [&] { return email; };
  sectionEnv.virtualId = [] { return int64_t{7001}; };
  sectionEnv.roster = [&](const chat::ChatThread& t) { return ui::composer::roomMentionTargets(t, email, 7001); };
  sectionEnv.startStore = false;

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
  auto frames = std::make_unique<FrameClock>(*window);
  frames->settle(5);
  auto* first = window->property("first").value<QQuickItem*>();
  auto* input = first ? first->property("input").value<QQuickItem*>() : nullptr;
  if (!input || input->property("text").toString().size() != draft.size()) {
    std::fprintf(stderr, "the draft did not reach the composer\n");
    return 1;
  }
  input->forceActiveFocus();
  input->setProperty("cursorPosition", static_cast<int>(draft.size()));
  frames->settle(3);

  // The time from a key to the frame that shows it, for `keys` keys typed into `window`.
  auto typeKeys = [&](FrameClock& clock, const std::function<void(int)>& afterKey) {
    QQuickWindow* w = &clock.window;
    std::vector<double> out;
    for (int i = 0; i < 500; ++i) {
      const int before = clock.frames;
      const auto t0 = Clock::now();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
      QCoreApplication::sendEvent(w, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
      QCoreApplication::sendEvent(w, &release);
      QElapsedTimer t;
      t.start();
      while (clock.frames == before && t.elapsed() < 2000) app.processEvents(QEventLoop::AllEvents, 1);
      out.push_back(std::chrono::duration<double, std::milli>(clock.swapped.load() - t0).count());
      if (afterKey) afterKey(i);
    }
    return out;
  };
  // The second section mirrors at notifications.
  std::vector<double> notifyMs;
  const std::vector<double> oursKeys = typeKeys(*frames, [&](int i) {
    if (i % 10 != 9) return;
    const auto t0 = Clock::now();
    svc.store().notifyThreads();
    notifyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  });
  const auto ours = bench_quick::stats(oursKeys);
  // Where the tail comes from: the key after each notification (whose frame also shows the
  // mirrored section) against the others.
  auto splitAfterTenths = [](const std::vector<double>& keys) {
    std::pair<std::vector<double>, std::vector<double>> out;
    for (size_t i = 0; i < keys.size(); ++i) (i % 10 == 0 && i > 0 ? out.first : out.second).push_back(keys[i]);
    return std::pair{bench_quick::stats(out.first), bench_quick::stats(out.second)};
  };
  const auto [oursAfter, oursOther] = splitAfterTenths(oursKeys);
  // The field shows six lines at most and scrolls the rest.
  const QSizeF fieldSize(input->width(), std::min(input->height(), 14 * 1.45 * 6 + 16));
  frames.reset();
  delete window;

  // A bare window of `fields` composer fields side by side (its `input`, and its `mirror` if it
  // has one, holding the draft), typed into as ours was; `afterKey` runs after each key.
  auto typeBare = [&](const char* qml, int fields,
                      const std::function<void(QQuickItem*, QQuickItem*, int)>& afterKey) -> std::vector<double> {
    auto* w = bench_quick::makeWindow(engine, qml);
    if (!w) std::exit(1);
    w->setWidth(fields * static_cast<int>(fieldSize.width()));
    w->setHeight(static_cast<int>(std::max<qreal>(fieldSize.height(), 40)));
    FrameClock bareFrames(*w);
    auto* in = w->property("input").value<QQuickItem*>();
    auto* mirror = w->property("mirror").value<QQuickItem*>();
    in->setProperty("text", draft);
    if (mirror) mirror->setProperty("text", draft);
    in->forceActiveFocus();
    in->setProperty("cursorPosition", static_cast<int>(draft.size()));
    bareFrames.settle(5);
    std::function<void(int)> after;
    if (afterKey) after = [&](int i) { afterKey(in, mirror, i); };
    auto keys = typeKeys(bareFrames, after);
    delete w;
    return keys;
  };
  // The bare TextArea: the same draft, the composer field's size, the same keys.
  const auto base = bench_quick::stats(typeBare(bench_quick::kBareTextAreaQml, 1, {}));
  // Not the goal's baseline: two bare TextAreas side by side, the second given the first's text
  // where ours mirrors, so that the keys after those frames draw two fields on both sides.
  const auto pairKeys = typeBare(bench_quick::kBareTextAreaPairQml, 2, [](QQuickItem* in, QQuickItem* mirror, int i) {
    if (i % 10 == 9) mirror->setProperty("text", in->property("text"));
  });
  const auto mirrored = bench_quick::stats(pairKeys);
  const auto [pairAfter, pairOther] = splitAfterTenths(pairKeys);

  std::printf("composer typing, %d-char draft, 2000 messages, 60 members, mirrored (500 keys, %s)\n",
              static_cast<int>(draft.size()), qPrintable(QGuiApplication::platformName()));
  bench_quick::printAgainst("key to frame, against a bare TextArea", ours, base);
  bench_quick::printAgainst(
      "key to frame, against two bare TextAreas, the second set to the first's text where ours mirrors", ours,
      mirrored);
  const auto notify = bench_quick::stats(notifyMs);
  std::printf("    ours, keys after a notification p50 %.2f p95 %.2f ms, other keys p50 %.2f p95 %.2f ms\n",
              oursAfter.p50, oursAfter.p95, oursOther.p50, oursOther.p95);
  std::printf(
      "    two bare TextAreas, keys after the second's text was set p50 %.2f p95 %.2f ms, other keys p50 %.2f p95 %.2f ms\n",
      pairAfter.p50, pairAfter.p95, pairOther.p50, pairOther.p95);
  std::printf("    ours, a notification handled (between keys, not in the figures above) p50 %.2f max %.2f ms\n",
              notify.p50, notify.max);
  return 0;
}
