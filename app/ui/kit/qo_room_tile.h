#pragma once
// The colour rules of the room rows.
#include <QColor>
#include <cstdint>

namespace torvane::app::ui {

struct QoRoomTile {
  // How recently a room was active: accent up to 3 days, blue to 14, grey to 60, then `fallback`
  // faded towards grey (also for no time). `nowSecs` is the current epoch time.
  static QColor freshnessColor(int64_t updatedAt, const QColor& fallback, int64_t nowSecs);
  static QColor freshnessColor(int64_t updatedAt, const QColor& fallback);
  // 28 % of the way from `background` to `tone`.
  static QColor subTone(const QColor& tone, const QColor& background);
};

}  // namespace torvane::app::ui
