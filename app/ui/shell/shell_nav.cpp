/*
 * Keeps navigation values whose setters signal only on a real change, so writing the same value
 * again is harmless and bindings don't loop. Two tables, screens by section number and parts by
 * name, give QML addresses as text. A view passes between shells in a fixed order: noteView,
 * carryViewToNextShell, then takeCarriedView.
 */
#include "app/ui/shell/shell_nav.h"

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"

#include <utility>

namespace torvane::app::ui {

ShellNav* ShellNav::create(QQmlEngine* qml, QJSEngine* js) {
  return qml::singletonPart(qml, js, &qml::CoreParts::nav, "ShellNav");
}

void ShellNav::setBlankPane(bool v) {
  if (v == blankPane_) return;
  blankPane_ = v;
  emit blankPaneChanged();
}

void ShellNav::setDrawerSelection(DrawerSelection s) {
  if (s == drawer_) return;
  drawer_ = s;
  emit drawerSelectionChanged();
}

void ShellNav::setRailCollapsed(bool v) {
  if (v == railCollapsed_) return;
  railCollapsed_ = v;
  emit railCollapsedChanged();
}

void ShellNav::setListTab(int tab) {
  if (tab == listTab_) return;
  listTab_ = tab;
  emit listTabChanged();
}

// Sections run from 0 to 5; another number is ignored here and reads back as empty. Registering a
// section again replaces its screen.
void ShellNav::registerSectionScreen(int section, const QUrl& screen) {
  if (section >= 0 && section < 6) screens_[static_cast<size_t>(section)] = screen;
}

QString ShellNav::sectionScreen(int section) const {
  if (section < 0 || section >= 6) return {};
  return screens_[static_cast<size_t>(section)].toString();
}

// Section 0 gets no screen here, so sectionScreen(0) stays empty unless other code registers one.
void ShellNav::registerAppSections() {
  registerSectionScreen(1, QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Pelsune/PelsuneSection.qml")));
  registerSectionScreen(2, QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shares/ShareSection.qml")));
  registerSectionScreen(3, QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Settings/SettingsSection.qml")));
  registerSectionScreen(4, QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chat/ChatSection.qml")));
  registerSectionScreen(5, QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Backup/BackupDesktopSection.qml")));
  registerPart(QStringLiteral("sidebarList"), QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chats/ChatList.qml")));
  registerPart(QStringLiteral("joinByCode"), QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chats/JoinByCodeDialog.qml")));
  registerPart(QStringLiteral("removalNotice"),
               QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chats/RemovalNoticeDialog.qml")));
}

void ShellNav::registerPart(const QString& name, const QUrl& screen) { parts_.insert(name, screen); }
QString ShellNav::part(const QString& name) const { return parts_.value(name).toString(); }

// Goes through the setters so that bindings follow. The registered screens and parts are kept.
void ShellNav::reset() {
  setBlankPane(false);
  userPicked_ = false;
  setDrawerSelection(Connect);
  setRailCollapsed(true);
  setListTab(Chats);
  forgetView();
}

// Clears the carry flag but keeps lastView_: after noteView(2) and a carry, the first call gives 2
// and the second nothing, yet the view can be carried again.
std::optional<int> ShellNav::takeCarriedView() {
  if (!std::exchange(carry_, false)) return std::nullopt;
  return lastView_;
}

void ShellNav::forgetView() {
  lastView_.reset();
  carry_ = false;
}

}  // namespace torvane::app::ui
