/*
 * Switches the app between palettes. A name goes through usePalette() to use(), which sets the
 * active palette, copies its colours into the application's QPalette for the stock controls, and
 * then signals the change. The name is not stored: paletteName() works it out from the address of
 * the active palette.
 */
#include "app/ui/kit/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

namespace torvane::app::ui {

Theme& Theme::instance() {
  // Made on first use and not deleted, so it stays valid through teardown at exit.
  static Theme* t = new Theme;
  return *t;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  // Keeps the QML engine from deleting an object that C++ code shares through instance().
  QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
  return &instance();
}

QString Theme::paletteName() const {
  const QoPalette* p = &QoPalette::active();
  if (p == &QoPalette::midnight()) return QStringLiteral("midnight");
  if (p == &QoPalette::darkPalette()) return QStringLiteral("dark");
  return QStringLiteral("light");
}

namespace {

// The stock controls (menus, text fields, switches) draw from the application's palette.
void applyToControls() {
  // With no application object, or only a QCoreApplication, there is no GUI palette to set.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QPalette pal = QGuiApplication::palette();
  const std::pair<QPalette::ColorRole, QColor> roles[] = {
      {QPalette::Window, QoColors::panel()},
      {QPalette::WindowText, QoColors::textPrimary()},
      {QPalette::Base, QoColors::panelAlt()},
      {QPalette::AlternateBase, QoColors::panel()},
      {QPalette::Text, QoColors::textPrimary()},
      {QPalette::Button, QoColors::panelAlt()},
      {QPalette::ButtonText, QoColors::textPrimary()},
      {QPalette::Highlight, QoColors::accent()},
      {QPalette::HighlightedText, QColor(Qt::white)},
      {QPalette::PlaceholderText, QoColors::textMuted()},
      {QPalette::ToolTipBase, QoColors::floatBg()},
      {QPalette::ToolTipText, QoColors::textPrimary()},
      {QPalette::Light, QoColors::panel()},
      {QPalette::Midlight, QoColors::panelAlt()},
      // Borders of radio and check marks: they must stand out from the base.
      {QPalette::Mid, QoColors::textMuted()},
      {QPalette::Dark, QoColors::textSecondary()},
      {QPalette::Shadow, QoColors::line2()}};
  for (const auto& [role, color] : roles) pal.setColor(role, color);
  // setColor() without a group sets every group, Disabled included, so these must follow the loop.
  pal.setColor(QPalette::Disabled, QPalette::Text, QoColors::textMuted());
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QoColors::textMuted());
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QoColors::textMuted());
  QGuiApplication::setPalette(pal);
}

}  // namespace

void Theme::use(const QoPalette& p) {
  // Compared by address: a copy with equal colours counts as another palette.
  if (&QoPalette::active() == &p) return;
  // The order matters: applyToControls() reads the active palette through QoColors, and slots of
  // paletteChanged() must find both already switched.
  QoPalette::setActive(p);
  applyToControls();
  emit paletteChanged();
}

bool Theme::usePalette(const QString& name) {
  if (name == QLatin1String("midnight"))
    use(QoPalette::midnight());
  else if (name == QLatin1String("dark"))
    use(QoPalette::darkPalette());
  else if (name == QLatin1String("light"))
    use(QoPalette::light());
  else
    return false;
  return true;
}

}  // namespace torvane::app::ui
