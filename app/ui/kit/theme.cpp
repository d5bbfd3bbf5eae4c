#include "app/ui/kit/theme.h"

#include <QQmlEngine>

#include "app/ui/kit/qo_marks.h"
#include "app/ui/models/chat_font_prefs.h"

namespace torvane::app::ui {

Theme& Theme::instance() {
  static Theme* t = new Theme;
  return *t;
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

void Theme::usePalette(const QString& name) {
  if (name == QLatin1String("midnight"))
    use(QoPalette::midnight());
  else if (name == QLatin1String("dark"))
    use(QoPalette::darkPalette());
  else
    use(QoPalette::light());
}

void registerKit(QQmlEngine& engine) {
  static bool done = false;
  if (!done) {
    done = true;
    const char* uri = "Torvane.KitNative";
    qmlRegisterSingletonInstance(uri, 1, 0, "Theme", &Theme::instance());
    qmlRegisterSingletonInstance(uri, 1, 0, "ChatFontPrefs", &ChatFontPrefs::instance());
    qmlRegisterType<QoBrandMarkItem>(uri, 1, 0, "QoBrandMark");
    qmlRegisterType<QoWordmarkItem>(uri, 1, 0, "QoWordmark");
    qmlRegisterType<QoBrandLockupItem>(uri, 1, 0, "QoBrandLockup");
    qmlRegisterType<LiveDotItem>(uri, 1, 0, "LiveDot");
    qmlRegisterType<LiveMarkItem>(uri, 1, 0, "LiveMark");
    qmlRegisterType<SweepRingItem>(uri, 1, 0, "SweepRing");
    qmlRegisterType<DashedRingItem>(uri, 1, 0, "DashedRing");
    qmlRegisterType<RoomBubbleTileItem>(uri, 1, 0, "RoomBubbleTile");
    qmlRegisterType<ChatBusySpinnerItem>(uri, 1, 0, "ChatBusySpinner");
    qmlRegisterType<QoIconItem>(uri, 1, 0, "QoIcon");
  }
  engine.addImportPath(QStringLiteral("qrc:/torvane/qml"));
}

}  // namespace torvane::app::ui
