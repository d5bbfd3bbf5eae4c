#pragma once
// Points at arc lengths along a painter path, from a table of its outline flattened once.
// QPainterPath::percentAtLength and pointAtPercent measure every segment of the path again on
// each call, which is too slow for a mark that strokes a hundred points of its outline a frame.
#include <QPainterPath>
#include <QPointF>
#include <vector>

namespace torvane::app::ui {

class PathWalk {
 public:
  PathWalk() = default;
  explicit PathWalk(const QPainterPath& path);
  // The path's length as QPainterPath::length() gives it.
  double length() const { return length_; }
  // The point `s` along the path, s clamped to 0..length(); a move between sub-paths has no length.
  QPointF pointAt(double s) const;

 private:
  std::vector<double> at_;  // the flattened length up to each point
  std::vector<QPointF> points_;
  double length_ = 0;
  double scale_ = 1;  // flattened length per unit of length()
};

}  // namespace torvane::app::ui
