// The tray host over QSystemTrayIcon and QMenu.
#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "app/core/tray/tray_host.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so this stands at global scope. It registers
// the icons so that their resource paths can be opened.
static void initTrayIcons() { Q_INIT_RESOURCE(torvane_tray_icons); }

namespace torvane::app {

namespace {

class SystemTrayHost : public TrayHost {
 public:
  SystemTrayHost() {
    initTrayIcons();
    QObject::connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) emit leftClicked();
      if (r == QSystemTrayIcon::Context) emit rightClicked();
    });
    // The icon does not own the menu; updates refill this same menu_, so it is set only once.
    icon_.setContextMenu(&menu_);
  }
  bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void setIcon(const QString& file) override {
    icon_.setIcon(QIcon(file));
    // Shown only after an icon is set, and again by the first update after remove().
    if (!icon_.isVisible()) icon_.show();
  }
  void setToolTip(const QString& text) override { icon_.setToolTip(text); }
  void setMenu(const TrayMenu& menu) override { fill(menu_, menu); }
  void popUpMenu(const TrayMenu& menu) override {
    fill(menu_, menu);
    // An open menu is only refilled, not moved to the cursor.
    if (!menu_.isVisible()) menu_.popup(QCursor::pos());
  }
  void remove() override {
    icon_.hide();
    menu_.clear();
  }

 private:
  void fill(QMenu& into, const TrayMenu& items) {
    fillTrayMenu(into, items, [this](QString key) { emit itemClicked(key); });
  }
  QSystemTrayIcon icon_;
  QMenu menu_;
};

}  // namespace

std::unique_ptr<TrayHost> makeSystemTrayHost() { return std::make_unique<SystemTrayHost>(); }

void fillTrayMenu(QMenu& into, const TrayMenu& items, const std::function<void(QString)>& clicked) {
  into.clear();
  // clear() deletes the actions but not the submenus, which addMenu() made children of `into`;
  // without this they would pile up with each refill.
  qDeleteAll(into.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));
  for (const TrayItem& it : items) {
    switch (it.kind) {
      case TrayItem::Kind::separator: into.addSeparator(); break;
      case TrayItem::Kind::submenu: {
        QMenu* sub = into.addMenu(it.label);
        sub->setEnabled(it.enabled);
        // The callback is handed down unchanged, so a click at any depth reports just its own
        // item's key.
        fillTrayMenu(*sub, it.children, clicked);
        break;
      }
      case TrayItem::Kind::item:
      case TrayItem::Kind::check: {
        QAction* a = into.addAction(it.label);
        a->setEnabled(it.enabled);
        a->setCheckable(it.kind == TrayItem::Kind::check);
        a->setChecked(it.checked);
        // Key and callback are copied into the connection, since `items` may be gone when the
        // click comes.
        const QString key = it.key;
        QObject::connect(a, &QAction::triggered, &into, [clicked, key] { clicked(key); });
        break;
      }
    }
  }
}

}  // namespace torvane::app
