/*
 * Maps the age of a room's last activity to a colour, taking accent from the palette active at the
 * call, and mixes tones into backgrounds.
 */
#include "app/ui/kit/qo_room_tile.h"

#include <QDateTime>

#include "app/ui/kit/qo_theme.h"

namespace torvane::app::ui {

namespace {
const QColor kGrey = QColor::fromRgba(0xFF8E8AA0);
}

QColor QoRoomTile::freshnessColor(int64_t updatedAt, const QColor& fallback, int64_t nowSecs) {
  const QColor faded = blend(fallback, kGrey, 0.55);
  if (updatedAt <= 0) return faded;
  // Whole hours, cut towards zero: 72 hours 59 minutes gives 3.0 days and is still accent. A time
  // ahead of `nowSecs` ends there too.
  const int64_t hours = (nowSecs - updatedAt) / 3600;
  const double days = static_cast<double>(hours) / 24.0;
  if (days <= 3) return QoColors::accent();
  if (days <= 14) return QColor::fromRgba(0xFF4A7FD1);
  if (days <= 60) return kGrey;
  return faded;
}

QColor QoRoomTile::freshnessColor(int64_t updatedAt, const QColor& fallback) {
  return freshnessColor(updatedAt, fallback, QDateTime::currentSecsSinceEpoch());
}

QColor QoRoomTile::subTone(const QColor& tone, const QColor& background) { return blend(background, tone, 0.28); }

}  // namespace torvane::app::ui
