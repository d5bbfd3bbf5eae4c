#pragma once
// The app-shell benchmarks' start: the signed-in window on the home shell as a user who picked
// a section, and that section opened through the shell (the start shows the connection landing).
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include "app/core/app_shell.h"
#include "app/tests/support/test_core.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/home_shell_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/ui_script.h"
#include "bench/app_shell/bench_window.h"

namespace torvane::bench {

// The window's parts for the run, wired as main() wires the app's composition; each engine is
// handed them before it loads.
inline testing::TestCore& benchCore() {
  static testing::TestCore* one = [] {
    auto* c = new testing::TestCore;
    QObject::connect(&c->shell(), &app::AppShell::loginScreenRequested, &c->nav(), &app::ui::ShellNav::forgetView);
    return c;
  }();
  return *one;
}

// Before the window is loaded.
inline void startOnHomeSection(app::AppShell::Section section) {
  app::ui::ShellNav& nav = benchCore().nav();
  benchCore().appRoot().setStart(true, false);
  nav.registerAppSections();
  nav.setUserPickedSection();
  nav.noteView(app::ui::HomeShellController::SectionView);
  nav.carryViewToNextShell();
  benchCore().shell().setSection(section);
}

// Selects section `index` as the user does and waits for the item named `objectName`; none when
// it does not show.
inline QQuickItem* openHomeSection(QQuickWindow& window, FrameClock& clock, int index, const QString& objectName) {
  using app::ui::UiScript;
  if (QQuickItem* home = UiScript::findVisible(window.contentItem(), QStringLiteral("homeShell")))
    if (auto* shell = home->property("controller").value<app::ui::HomeShellController*>()) shell->select(index);
  for (int i = 0; i < 50 && !UiScript::findVisible(window.contentItem(), objectName); ++i) clock.settle(2);
  return UiScript::findVisible(window.contentItem(), objectName);
}

}  // namespace torvane::bench
