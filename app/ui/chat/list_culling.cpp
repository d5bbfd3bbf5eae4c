/*
 * Hides the rows of a list that lie outside its viewport and a margin around it, rechecking once a
 * frame while active. setList and the list's window changes lead to watchWindow, which ties apply
 * to the current window's frames. Switching off makes one more pass that shows the rows again.
 */
#include "app/ui/chat/list_culling.h"

#include <QQuickWindow>

namespace torvane::app::ui {

void ListCulling::setList(QQuickItem* l) {
  if (l == list_) return;
  if (list_) disconnect(list_, nullptr, this, nullptr);
  list_ = l;
  if (list_) connect(list_, &QQuickItem::windowChanged, this, &ListCulling::watchWindow);
  watchWindow();
  emit listChanged();
}

void ListCulling::setActive(bool a) {
  if (a == active_) return;
  active_ = a;
  restore_ = !a;
  apply();
  emit activeChanged();
}

void ListCulling::watchWindow() {
  QQuickWindow* w = list_ ? list_->window() : nullptr;
  if (w == window_) return;
  disconnect(frameLink_);
  window_ = w;
  // Once a frame, after the view placed its rows and before the scene takes them.
  if (window_) frameLink_ = connect(window_, &QQuickWindow::afterAnimating, this, &ListCulling::apply);
}

void ListCulling::apply() {
  if (!list_ || (!active_ && !restore_)) return;
  restore_ = false;
  auto* content = list_->property("contentItem").value<QQuickItem*>();
  if (!content) return;
  // With contentY 1000, height 600 and a margin of 200, rows touching 800 to 1800 stay visible.
  const double top = list_->property("contentY").toDouble() - margin_;
  const double bottom = top + list_->height() + 2 * margin_;
  for (QQuickItem* row : content->childItems()) {
    const bool near = !active_ || (row->y() + row->height() >= top && row->y() <= bottom);
    if (row->isVisible() != near) row->setVisible(near);
  }
}

}  // namespace torvane::app::ui
