#pragma once
// The palette in force as a QML singleton: every colour as a property, re-read on a palette
// change, and the kit's fixed colours outside the palette. Kit QML takes every colour from here.
#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/qo_theme.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
#define QO_COLOR(n)                                 \
  Q_PROPERTY(QColor n READ n NOTIFY paletteChanged) \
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
  // The ink of the idle connection mark, kept readable on dark palettes.
  Q_PROPERTY(QColor idleInk READ idleInk NOTIFY paletteChanged)
#define QO_FIXED(n, argb)              \
  Q_PROPERTY(QColor n READ n CONSTANT) \
  QColor n() const { return QColor::fromRgba(argb); }
  // Text and marks on accent, tone and AI fills.
  QO_FIXED(onAccent, 0xFFFFFFFF)
  QO_FIXED(onAi, 0xFF241703)
  // The second header colour of the normal tone; both of the danger tone; the second of the AI
  // tone (its first is brandOrange).
  QO_FIXED(normalHeadEnd, 0xFF6B3FD1)
  QO_FIXED(dangerHeadStart, 0xFFE5534B)
  QO_FIXED(dangerHeadEnd, 0xFFC43C35)
  QO_FIXED(aiHeadEnd, 0xFFE07C00)
  QO_FIXED(dialogShadow, 0x380A0814)
  QO_FIXED(transparent, 0x00000000)
  // A modal barrier: black at 54 %.
  QO_FIXED(modalBarrier, 0x8A000000)
  // The picture viewer's backdrop.
  QO_FIXED(viewerBackdrop, 0xFF000000)
  // The idle connection mark and text; failed connect actions.
  QO_FIXED(ink, 0xFF1B2430)
  QO_FIXED(failRed, 0xFFEF5350)
  // The attach sheet's Record tile.
  QO_FIXED(recordRed, 0xFFE04B4B)
  // The account avatar's diagonal gradient.
  QO_FIXED(avatarStart, 0xFF8359E5)
  QO_FIXED(avatarEnd, 0xFFF08A3C)
  QO_FIXED(dateChipFill, 0x2E000000)
#undef QO_FIXED
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString headingFamily READ headingFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)

 public:
  static Theme& instance();
  // The one instance for every engine; engines never own it.
  static Theme* create(QQmlEngine*, QJSEngine*);
  bool dark() const { return QoPalette::active().dark; }
  QString paletteName() const;
  QColor brandOrange() const { return QColor::fromRgba(kBrandOrange); }
  QColor idleInk() const { return dark() ? textPrimary() : ink(); }
  QString fontFamily() const { return QStringLiteral("Segoe UI"); }
  QString headingFamily() const { return QStringLiteral("SCDream"); }
  QString monoFamily() const { return QStringLiteral("monospace"); }
  // Puts one of "light", "dark", "midnight" in force; false (and nothing changes) for another name.
  Q_INVOKABLE bool usePalette(const QString& name);
  void use(const QoPalette& p);
  Q_INVOKABLE QColor tint(const QColor& c, double alpha = 0.14) const { return QoColors::tint(c, alpha); }
  Q_INVOKABLE QColor blend(const QColor& a, const QColor& b, double t) const { return ui::blend(a, b, t); }

 signals:
  void paletteChanged();

 private:
  Theme() = default;  // not default-constructible, or QML would make its own instead of calling create()
};

// The kit's variants, as QML enums (QoBtnKind.Primary, QoDialogTone.Danger).
class QoBtnKind : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("an enumeration")
 public:
  enum Value { Primary, Secondary, Danger, Ai };
  Q_ENUM(Value)
};

class QoDialogTone : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("an enumeration")
 public:
  enum Value { Normal, Danger, Ai };
  Q_ENUM(Value)
};

}  // namespace torvane::app::ui
