#pragma once
// The main window's one adapter to the window system, for the start-up, the tray and the
// sign-in alike: the shell's show request shows the window, keeps it on top, focuses it and
// clears keep-on-top again (which brings it to the front); its hide request hides it; the
// close button hides it instead of closing it (the app stays in the tray).
#include <QObject>
#include <QPointer>
#include <QWindow>

namespace torvane::app {
class AppShell;
namespace ui {

class WindowRaise : public QObject {
  Q_OBJECT
 public:
  WindowRaise(QWindow& window, AppShell& shell, QObject* parent = nullptr);
  void raise();
  void hide();
  int raises() const { return raises_; }

 signals:
  // The window gained the focus.
  void focused();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  int raises_ = 0;
};

}  // namespace ui
}  // namespace torvane::app
