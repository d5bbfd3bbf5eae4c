/*
 * Holds the window's section and readiness, signalling real changes only, and turns a dialog into
 * an awaitable answer. confirm() files an entry under a fresh id, emits the request and suspends;
 * answerDialog() with that id stores the answer and wakes it.
 */
#include "app/core/app_shell.h"

#include "app/core/ffi/quenlet_isolate.h"

namespace torvane::app {

AppShell::~AppShell() {
  for (auto& [id, open] : open_)
    if (open.wakeup) open.wakeup->wake();
}

void AppShell::setSection(int s) {
  if (s == section_) return;
  section_ = s;
  emit sectionChanged();
}

void AppShell::setContentReady(bool ready) {
  if (ready == contentReady_) return;
  contentReady_ = ready;
  emit contentReadyChanged();
}

QCoro::Task<bool> AppShell::confirm(QString title, QString body, QString cancelText, QString acceptText) {
  const int id = nextDialog_++;
  // A dialog waits on its user; a day without an answer counts as no.
  OnceWakeup wakeup{std::chrono::hours(24)};
  // Filed before the emit, so a slot that answers at once already finds its entry.
  open_[id] = Open{&wakeup, false};
  emit dialogRequested(id, title, body, cancelText, acceptText);
  co_await wakeup.wait();
  const bool yes = open_[id].yes;
  open_.erase(id);
  co_return yes;
}

void AppShell::answerDialog(int id, bool yes) {
  auto it = open_.find(id);
  if (it == open_.end() || !it->second.wakeup) return;
  it->second.yes = yes;
  // The pointer is cleared as the waiter is woken, so a second answer to the same dialog is
  // ignored by the check above.
  std::exchange(it->second.wakeup, nullptr)->wake();
}

}  // namespace torvane::app
