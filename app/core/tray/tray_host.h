#pragma once
// The system tray as the tray controller uses it: an icon with a tooltip and a menu, and the
// clicks on them. A host without a tray shows nothing; the rest of the app runs as before.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "app/core/tray/tray_menu.h"

class QMenu;

namespace torvane::app {

class TrayHost : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool available() const = 0;
  // `file`: a Qt resource path of the icon picture.
  virtual void setIcon(const QString& file) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setMenu(const TrayMenu& menu) = 0;
  virtual void popUpMenu(const TrayMenu& menu) = 0;
  virtual void remove() = 0;

 signals:
  void leftClicked();
  void rightClicked();
  void itemClicked(QString key);
};

// QSystemTrayIcon with a QMenu; needs a QApplication.
std::unique_ptr<TrayHost> makeSystemTrayHost();
// Fills `into` (cleared first) with `items`; a click on an item calls `clicked` with its key.
void fillTrayMenu(QMenu& into, const TrayMenu& items, const std::function<void(QString)>& clicked);

}  // namespace torvane::app
