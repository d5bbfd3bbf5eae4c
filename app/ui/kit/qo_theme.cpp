/*
 * Holds the palettes as constants and a pointer to the one in force, which the colour getters
 * follow at each call. blend() and over() mix colours and round to 8-bit channels; tint() lays a
 * colour onto the active panel. buildQoTheme() instead copies colours out of the palette it is
 * given, so a theme built earlier does not follow a later setActive() and has to be built again.
 */
#include "app/ui/kit/qo_theme.h"

#include <algorithm>
#include <cmath>

namespace torvane::app::ui {

namespace {

// The values match QoPalette's fields by position, so a field added or moved there must be added
// or moved in all three palettes, or the later colours shift to the wrong names.
const QoPalette kLight{false,      0xFFF6F5F1, 0xFFFFFFFF, 0xFFFAF9FD, 0xFFE5E2EE, 0xFFD6D2E4, 0xFF09090C, 0xFF5E596E,
                       0xFF8A8599, 0xFF8359E5, 0xD1FFFFFF, 0xFF1F9D55, 0xFFC9822A, 0xFFCC3A3F, 0xFFB36A00, 0xFFFFEACC,
                       0xFFFFD699, 0xFFF1EEE8, 0xFFE6DDFA, 0xFF6A41C9, 0xFF7A4A00, 0xFF7F1D1D, 0xFF1B6B3F, 0xFF5B3AB8};
const QoPalette kDark{true,       0xFF17161F, 0xFF1E1C28, 0xFF232030, 0xFF2F2B3D, 0xFF3A3550, 0xFFECEAF4, 0xFFA49EB8,
                      0xFF7A7490, 0xFF8359E5, 0xC7262234, 0xFF3FBF6F, 0xFFE6A13C, 0xFFE5484D, 0xFFFFC77A, 0xFF3A2D1B,
                      0xFF6B4E22, 0xFF1A1824, 0xFF3A2F63, 0xFFC3B0F2, 0xFFFFD9A8, 0xFFFFB3B6, 0xFF7CE0A6, 0xFFC3B0F2};
const QoPalette kMidnight{true,       0xFF0E1524, 0xFF141D30, 0xFF18233A, 0xFF223052, 0xFF2C3D64,
                          0xFFE6ECF8, 0xFF9AA8C4, 0xFF6E7C99, 0xFF6E8BFF, 0xC7182440, 0xFF34C08A,
                          0xFFE0A93C, 0xFFF2616A, 0xFFFFC77A, 0xFF33291B, 0xFF5F4E27, 0xFF101829,
                          0xFF23325A, 0xFFA8BCF5, 0xFFFFD9A8, 0xFFFFB3B6, 0xFF7CE0A6, 0xFFB6C4FF};

const QoPalette* gActive = &kLight;

int lerp8(int a, int b, double t) { return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255); }

}  // namespace

const QoPalette& QoPalette::light() { return kLight; }
const QoPalette& QoPalette::darkPalette() { return kDark; }
const QoPalette& QoPalette::midnight() { return kMidnight; }
const QoPalette& QoPalette::active() { return *gActive; }
// Keeps the address, not a copy: the palette must live as long as it is in force. Nobody is
// notified here; Theme::use() does that.
void QoPalette::setActive(const QoPalette& p) { gActive = &p; }

QColor blend(const QColor& a, const QColor& b, double t) {
  return QColor(lerp8(a.red(), b.red(), t), lerp8(a.green(), b.green(), t), lerp8(a.blue(), b.blue(), t),
                lerp8(a.alpha(), b.alpha(), t));
}

QColor over(const QColor& top, const QColor& bottom) {
  const double ta = top.alphaF(), ba = bottom.alphaF();
  const double oa = ta + ba * (1 - ta);
  // Both colours are fully transparent: there is no colour to recover, and the division below
  // would be by zero.
  if (oa <= 0) return QColor(0, 0, 0, 0);
  auto ch = [&](double t, double b) {
    return std::clamp(static_cast<int>(std::lround((t * ta + b * ba * (1 - ta)) / oa * 255)), 0, 255);
  };
  return QColor(ch(top.redF(), bottom.redF()), ch(top.greenF(), bottom.greenF()), ch(top.blueF(), bottom.blueF()),
                std::clamp(static_cast<int>(std::lround(oa * 255)), 0, 255));
}

QColor QoColors::tint(const QColor& color, double alpha) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return over(c, panel());
}

QoTheme buildQoTheme(const QoPalette& p) {
  auto c = [](QRgb v) { return QColor::fromRgba(v); };
  QoTheme t;
  t.dark = p.dark;
  t.primary = c(p.accent);
  t.onPrimary = QColor(0xFF, 0xFF, 0xFF);
  t.surface = c(p.panel);
  t.onSurface = c(p.textPrimary);
  t.error = c(p.danger);
  t.pageBackground = c(p.background);
  t.dialogBackground = c(p.panel);
  t.dialogTitleColor = c(p.textPrimary);
  t.dialogContentColor = c(p.textSecondary);
  t.raisedBackground = c(p.accent);
  // Accent at 35 % flattened onto the panel: in the light palette red is 131 * 0.35 + 255 * 0.65,
  // about 212, and the result is opaque.
  QColor faded = c(p.accent);
  faded.setAlphaF(0.35f);
  t.raisedDisabledBackground = over(faded, c(p.panel));
  t.raisedForeground = QColor(0xFF, 0xFF, 0xFF);
  t.outlinedForeground = c(p.textMuted);
  t.outlinedBorder = c(p.line2);
  t.inputBorder = c(p.line2);
  t.inputFocusBorder = c(p.accent);
  t.inputFill = p.dark ? c(p.panelAlt) : QColor(0xFF, 0xFF, 0xFF);
  t.inputLabelColor = c(p.textSecondary);
  return t;
}

}  // namespace torvane::app::ui
