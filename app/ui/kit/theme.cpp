#include "app/ui/kit/theme.h"

#include <QQmlEngine>

namespace torvane::app::ui {

Theme& Theme::instance() {
  static Theme* t = new Theme;
  return *t;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
  return &instance();
}

QString Theme::paletteName() const {
  const QoPalette* p = &QoPalette::active();
  if (p == &QoPalette::midnight()) return QStringLiteral("midnight");
  if (p == &QoPalette::darkPalette()) return QStringLiteral("dark");
  return QStringLiteral("light");
}

void Theme::use(const QoPalette& p) {
  if (&QoPalette::active() == &p) return;
  QoPalette::setActive(p);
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
