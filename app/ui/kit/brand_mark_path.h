#pragma once
// The brand outlines, built from fixed fractions of their box so they stay crisp at any size.
#include <QPainterPath>
#include <QPointF>
#include <array>
#include <vector>

namespace torvane::app::ui {

inline constexpr double kMarkAspect = 0.890974;      // width / height of the mark
inline constexpr double kWordmarkAspect = 2.107646;  // width / height of the wordmark
inline constexpr double kLegTop = 0.4627;
// Leg pivots (fractions of the box): left, middle, right.
inline constexpr std::array<QPointF, 3> kLegPivots = {QPointF(0.2449, kLegTop), QPointF(0.4897, kLegTop),
                                                      QPointF(0.734, kLegTop)};

// The six shapes: body, left eye, right eye, right leg, middle leg, left leg.
std::vector<QPainterPath> brandMarkParts(double width, double height);
QPainterPath brandMarkPath(double width, double height);
// The wordmark "torvane", `height` high and kWordmarkAspect × height wide.
QPainterPath brandWordmarkPath(double height);

// The lockup at a given height: mark and wordmark height, and the gap between them.
struct LockupGeometry {
  double markHeight, markWidth, gap, wordHeight, wordWidth, width;
};
LockupGeometry lockupGeometry(double height);

}  // namespace torvane::app::ui
