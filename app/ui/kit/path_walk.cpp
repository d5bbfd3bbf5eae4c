/*
 * Flattens a painter path into points with their running length, so that pointAt() finds a place
 * by binary search and interpolates inside one chord. A move opens a sub-path without adding
 * length, and a cubic becomes chords at equal steps of its parameter.
 */
#include "app/ui/kit/path_walk.h"

#include <algorithm>
#include <cmath>

namespace torvane::app::ui {

namespace {
constexpr int kCurveSteps = 48;  // chords per cubic: well under 0.01 px off a corner arc

QPointF cubicAt(const QPointF& a, const QPointF& b, const QPointF& c, const QPointF& d, double t) {
  const double u = 1 - t;
  return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
}
}  // namespace

PathWalk::PathWalk(const QPainterPath& path) : length_(path.length()) {
  double total = 0;
  QPointF cur;
  auto add = [&](const QPointF& p, bool jump) {
    if (!points_.empty() && !jump) total += std::hypot(p.x() - cur.x(), p.y() - cur.y());
    at_.push_back(total);
    points_.push_back(p);
    cur = p;
  };
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      add(e, true);
    } else if (e.isLineTo()) {
      add(e, false);
    } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
      const QPointF a = cur, b = path.elementAt(i), c = path.elementAt(i + 1), d = path.elementAt(i + 2);
      for (int k = 1; k <= kCurveSteps; ++k) add(cubicAt(a, b, c, d, static_cast<double>(k) / kCurveSteps), false);
      i += 2;
    }
  }
  // Chords are a little shorter than their curve; the scale makes s equal to length() land on the
  // last point.
  if (length_ > 0 && total > 0) scale_ = total / length_;
}

QPointF PathWalk::pointAt(double s) const {
  if (points_.empty()) return {};
  const double at = std::clamp(s, 0.0, length_) * scale_;
  const auto it = std::lower_bound(at_.begin(), at_.end(), at);
  if (it == at_.begin()) return points_.front();
  if (it == at_.end()) return points_.back();
  const size_t j = static_cast<size_t>(it - at_.begin());
  // lower_bound gives at_[j] >= at > at_[j - 1], so the divisor is above zero even where a move
  // repeats a length.
  const double f = (at - at_[j - 1]) / (at_[j] - at_[j - 1]);
  return points_[j - 1] + (points_[j] - points_[j - 1]) * f;
}

}  // namespace torvane::app::ui
