#pragma once
// The app's one look: three palettes, the palette in force, colour helpers and the theme values
// the QML controls read (fonts, radii, button and input styles).
#include <QColor>
#include <QObject>
#include <QString>
#include <QtGlobal>

namespace torvane::app::ui {

struct QoPalette {
  bool dark = false;  // brightness of the theme built from it
  QRgb background, panel, panelAlt, cardBorder, line2, textPrimary, textSecondary, textMuted, accent, floatBg, success,
      warning, danger, aiInk, aiSoft, aiBorder, chatBg, myBubble, myBubbleTime, noticeInk, dangerInk, successInk,
      accentInk;

  static const QoPalette& light();
  static const QoPalette& darkPalette();
  static const QoPalette& midnight();
  // The palette in force; starts as light(). Only the app root (and tests) replace it.
  static const QoPalette& active();
  static void setActive(const QoPalette& p);
};

// Fixed colours outside the palette.
inline constexpr QRgb kBrandOrange = 0xFFFF9801;
inline constexpr QRgb kIdleInk = 0xFF1B2430;
inline constexpr QRgb kPendingAmber = 0xFFF5A524;
inline constexpr QRgb kFailRed = 0xFFEF5350;

// `a` moved the fraction t (0..1) of the way to `b`, every channel alpha included.
QColor blend(const QColor& a, const QColor& b, double t);
// `top` over `bottom` (source-over), the result opaque when `bottom` is.
QColor over(const QColor& top, const QColor& bottom);

// Each getter reads QoPalette::active() at the moment of the call.
struct QoColors {
  static QColor background() { return QColor::fromRgba(QoPalette::active().background); }
  static QColor panel() { return QColor::fromRgba(QoPalette::active().panel); }
  static QColor panelAlt() { return QColor::fromRgba(QoPalette::active().panelAlt); }
  static QColor cardBorder() { return QColor::fromRgba(QoPalette::active().cardBorder); }
  static QColor line2() { return QColor::fromRgba(QoPalette::active().line2); }
  static QColor textPrimary() { return QColor::fromRgba(QoPalette::active().textPrimary); }
  static QColor textSecondary() { return QColor::fromRgba(QoPalette::active().textSecondary); }
  static QColor textMuted() { return QColor::fromRgba(QoPalette::active().textMuted); }
  static QColor accent() { return QColor::fromRgba(QoPalette::active().accent); }
  static QColor floatBg() { return QColor::fromRgba(QoPalette::active().floatBg); }
  static QColor success() { return QColor::fromRgba(QoPalette::active().success); }
  static QColor warning() { return QColor::fromRgba(QoPalette::active().warning); }
  static QColor danger() { return QColor::fromRgba(QoPalette::active().danger); }
  static QColor aiSoft() { return QColor::fromRgba(QoPalette::active().aiSoft); }
  static QColor aiBorder() { return QColor::fromRgba(QoPalette::active().aiBorder); }
  static QColor chatBg() { return QColor::fromRgba(QoPalette::active().chatBg); }
  static QColor myBubble() { return QColor::fromRgba(QoPalette::active().myBubble); }
  static QColor myBubbleTime() { return QColor::fromRgba(QoPalette::active().myBubbleTime); }
  static QColor noticeInk() { return QColor::fromRgba(QoPalette::active().noticeInk); }
  static QColor dangerInk() { return QColor::fromRgba(QoPalette::active().dangerInk); }
  static QColor successInk() { return QColor::fromRgba(QoPalette::active().successInk); }
  static QColor accentInk() { return QColor::fromRgba(QoPalette::active().accentInk); }
  // `color` at opacity `alpha` over the active panel, opaque.
  static QColor tint(const QColor& color, double alpha = 0.14);
};

// The theme values built from one palette.
struct QoTheme {
  bool dark = false;
  QColor primary, onPrimary, surface, onSurface, error, pageBackground;
  QString fontFamily = QStringLiteral("Segoe UI");
  QString headingFamily = QStringLiteral("SCDream");
  // Dialogs
  QColor dialogBackground;
  double dialogRadius = 14;
  QColor dialogTitleColor;
  double dialogTitleSize = 15;
  int dialogTitleWeight = 700;
  QColor dialogContentColor;
  double dialogContentSize = 13;
  // Raised buttons
  QColor raisedBackground, raisedDisabledBackground, raisedForeground;
  double buttonRadius = 10;
  // Outlined buttons
  QColor outlinedForeground, outlinedBorder;
  double outlinedVerticalPadding = 12;
  // Text inputs
  QColor inputBorder, inputFocusBorder, inputFill, inputLabelColor;
  double inputRadius = 10, inputFocusWidth = 1.5, inputLabelSize = 13;
  double inputPaddingH = 12, inputPaddingV = 10;
};
QoTheme buildQoTheme(const QoPalette& palette);

}  // namespace torvane::app::ui
