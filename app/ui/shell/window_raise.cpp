/*
 * Ties a window to the shell's show and hide requests. The shell's signals call raise() and
 * hide(), while an event filter on the window catches Close before the window handles it and turns
 * it into hide().
 */
#include "app/ui/shell/window_raise.h"

#include <QEvent>

#include "app/core/app_shell.h"

namespace torvane::app::ui {

WindowRaise::WindowRaise(QWindow& window, AppShell& shell, QObject* parent) : QObject(parent), window_(&window) {
  connect(&shell, &AppShell::showRequested, this, &WindowRaise::raise);
  connect(&shell, &AppShell::hideRequested, this, &WindowRaise::hide);
  // activeChanged also fires when the window loses activity, so the state is checked and only a
  // gain becomes focused().
  connect(&window, &QWindow::activeChanged, this, [this] {
    if (window_ && window_->isActive()) emit focused();
  });
  window.installEventFilter(this);
}

void WindowRaise::raise() {
  if (!window_) return;
  ++raises_;
  window_->show();
  window_->setFlag(Qt::WindowStaysOnTopHint, true);
  window_->requestActivate();
  window_->setFlag(Qt::WindowStaysOnTopHint, false);
  window_->show();  // changing the flags re-creates the window hidden on some systems
  window_->raise();
}

void WindowRaise::hide() {
  if (window_) window_->hide();
}

bool WindowRaise::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    event->ignore();
    hide();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace torvane::app::ui
