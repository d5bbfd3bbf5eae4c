#pragma once
// Navigation values that outlive one home shell, held in memory for the run: the blank pane,
// whether the user picked a section, the drawer's highlight, the rail's collapsed flag and the
// sidebar's list tab. The section itself is AppShell.section, which the tray and deep links
// write too. Also the table of section screens, which the section modules fill. One per app,
// made by the composition; QML's singleton is the engine's (its parts').
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <array>
#include <optional>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class ShellNav : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool blankPane READ blankPane WRITE setBlankPane NOTIFY blankPaneChanged)
  Q_PROPERTY(int drawerSelection READ drawerSelection NOTIFY drawerSelectionChanged)
  Q_PROPERTY(bool railCollapsed READ railCollapsed WRITE setRailCollapsed NOTIFY railCollapsedChanged)
  Q_PROPERTY(int listTab READ listTab WRITE setListTab NOTIFY listTabChanged)
 public:
  enum DrawerSelection { Connect, Projects, MyAi, Cloud, Backup, Devices, Settings };
  Q_ENUM(DrawerSelection)
  enum ListTab { Chats = 0, Pelsune = 1 };
  Q_ENUM(ListTab)

  static ShellNav* create(QQmlEngine*, QJSEngine*);
  // No default constructor: QML would make its own instance with it instead of calling create().
  explicit ShellNav(QObject* parent) : QObject(parent) {}

  bool blankPane() const { return blankPane_; }
  void setBlankPane(bool v);
  bool userPickedSection() const { return userPicked_; }
  void setUserPickedSection() { userPicked_ = true; }
  int drawerSelection() const { return drawer_; }
  void setDrawerSelection(DrawerSelection s);
  bool railCollapsed() const { return railCollapsed_; }
  void setRailCollapsed(bool v);
  Q_INVOKABLE void toggleRail() { setRailCollapsed(!railCollapsed_); }
  int listTab() const { return listTab_; }
  void setListTab(int tab);
  // The home shell's last view. The page tree rebuilt for a new theme or language carries it to
  // the next shell, which takes it once; the sign-in screen replacing the shell forgets it.
  void noteView(int view) { lastView_ = view; }
  void carryViewToNextShell() { carry_ = lastView_.has_value(); }
  std::optional<int> takeCarriedView();
  void forgetView();

  // The QML screen of a section (its module's qrc address), empty while none is registered.
  void registerSectionScreen(int section, const QUrl& screen);
  Q_INVOKABLE QString sectionScreen(int section) const;
  // The sections the app's own modules bring (the program links their QML modules).
  void registerAppSections();

  // Further screens other modules plug into the shell by name: "sidebarList" (the chat list in
  // the sidebar's list card), "joinByCode" (the add menu's join dialog) and "removalNotice" (the
  // home shell's notice of rooms this account was removed from). Empty while none is.
  void registerPart(const QString& name, const QUrl& screen);
  Q_INVOKABLE QString part(const QString& name) const;

  // Asks the home shell to make a section current, as its own section choice (the chat list's
  // rows, a finished join).
  Q_INVOKABLE void requestSelect(int section) { emit selectRequested(section); }

  // Back to the run's first values (tests).
  void reset();

 signals:
  void blankPaneChanged();
  void drawerSelectionChanged();
  void railCollapsedChanged();
  void listTabChanged();
  void selectRequested(int section);

 private:
  bool blankPane_ = false;
  bool userPicked_ = false;
  int drawer_ = Connect;
  bool railCollapsed_ = true;
  int listTab_ = Chats;
  std::optional<int> lastView_;
  bool carry_ = false;
  std::array<QUrl, 6> screens_;
  QHash<QString, QUrl> parts_;
};

}  // namespace torvane::app::ui
