#pragma once
// The palette in force as a QML singleton: every colour as a property, re-read on a palette change.
#include <QColor>
#include <QObject>

#include "app/ui/kit/qo_theme.h"

class QQmlEngine;

namespace torvane::app::ui {

class Theme : public QObject {
  Q_OBJECT
#define QO_COLOR(n) Q_PROPERTY(QColor n READ n NOTIFY paletteChanged) \
  QColor n() const { return QColor::fromRgba(QoPalette::active().n); }
  QO_COLOR(background)
  QO_COLOR(panel)
  QO_COLOR(panelAlt)
  QO_COLOR(cardBorder)
  QO_COLOR(line2)
  QO_COLOR(textPrimary)
  QO_COLOR(textSecondary)
  QO_COLOR(textMuted)
  QO_COLOR(accent)
  QO_COLOR(floatBg)
  QO_COLOR(success)
  QO_COLOR(warning)
  QO_COLOR(danger)
  QO_COLOR(aiInk)
  QO_COLOR(aiSoft)
  QO_COLOR(aiBorder)
  QO_COLOR(chatBg)
  QO_COLOR(myBubble)
  QO_COLOR(myBubbleTime)
  QO_COLOR(noticeInk)
  QO_COLOR(dangerInk)
  QO_COLOR(successInk)
  QO_COLOR(accentInk)
#undef QO_COLOR
  Q_PROPERTY(bool dark READ dark NOTIFY paletteChanged)
  Q_PROPERTY(QString paletteName READ paletteName NOTIFY paletteChanged)
  Q_PROPERTY(QColor brandOrange READ brandOrange CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString headingFamily READ headingFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)

 public:
  static Theme& instance();
  bool dark() const { return QoPalette::active().dark; }
  QString paletteName() const;
  QColor brandOrange() const { return QColor::fromRgba(kBrandOrange); }
  QString fontFamily() const { return QStringLiteral("Segoe UI"); }
  QString headingFamily() const { return QStringLiteral("SCDream"); }
  QString monoFamily() const { return QStringLiteral("monospace"); }
  // Puts one of "light", "dark", "midnight" in force.
  Q_INVOKABLE void usePalette(const QString& name);
  void use(const QoPalette& p);
  Q_INVOKABLE QColor tint(const QColor& c, double alpha = 0.14) const { return QoColors::tint(c, alpha); }
  Q_INVOKABLE QColor blend(const QColor& a, const QColor& b, double t) const { return ui::blend(a, b, t); }

 signals:
  void paletteChanged();
};

// Registers the kit's C++ types ("Torvane.KitNative") and its QML files ("Torvane.Kit").
void registerKit(QQmlEngine& engine);

}  // namespace torvane::app::ui
