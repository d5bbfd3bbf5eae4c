/*
 * Draws the brand mark and wordmark as vector outlines. Shapes are first described in abstract
 * units as runs of lines and cubics, each starting where the last one ended, so the order of the
 * drawing calls is the geometry. toPath then scales them into a painter path for the requested
 * size, and lockupGeometry works out the sizes for setting mark and word side by side.
 */
#include "app/ui/kit/brand_mark_path.h"

#include <algorithm>
#include <limits>

namespace torvane::app::ui {

namespace {

constexpr double kK = 0.5522847498;  // quarter-ellipse handle length

// A closed outline in abstract units: segments after a start point.
struct Seg {
  // False means a straight line to p, with c1 and c2 unused.
  bool cubic;
  QPointF c1, c2, p;
};
struct Shape {
  QPointF start;
  std::vector<Seg> segs;
  void line(double x, double y) { segs.push_back({false, {}, {}, {x, y}}); }
  void cubic(QPointF a, QPointF b, QPointF p) { segs.push_back({true, a, b, p}); }
  QPointF last() const { return segs.empty() ? start : segs.back().p; }
  // One cubic from the current point, cut into n equal-parameter pieces.
  void cubicSplit(QPointF b1, QPointF b2, QPointF b3, int n) {
    QPointF b0 = last();
    double done = 0;
    for (int i = 0; i < n; ++i) {
      // The step grows as the remainder shrinks: for n = 4 it is 1/4, 1/3, 1/2 and finally 1, so
      // each piece covers a quarter of the original parameter range.
      double t = (1.0 / n) / (1.0 - done);  // fraction of what remains
      QPointF p01 = b0 + (b1 - b0) * t, p12 = b1 + (b2 - b1) * t, p23 = b2 + (b3 - b2) * t;
      QPointF q0 = p01 + (p12 - p01) * t, q1 = p12 + (p23 - p12) * t;
      QPointF r = q0 + (q1 - q0) * t;
      // De Casteljau's split: p01, q0 and r form the piece before the cut, while q1, p23 and the
      // unchanged b3 carry on as the curve still to be cut.
      cubic(p01, q0, r);
      b0 = r;
      b1 = q1;
      b2 = p23;
      done += 1.0 / n;
    }
  }
  // A quarter of an axis-parallel ellipse from the current point to `to`, turning first along
  // x (xFirst) or along y.
  void quarter(QPointF to, bool xFirst, int pieces) {
    QPointF from = last();
    QPointF d = to - from;
    // From (0, 0.45) to (0.5, 0) with xFirst false, the handles are about (0, 0.201) and (0.224,
    // 0): the curve leaves vertically and arrives horizontally.
    QPointF c1 = xFirst ? QPointF(from.x() + d.x() * kK, from.y()) : QPointF(from.x(), from.y() + d.y() * kK);
    QPointF c2 = xFirst ? QPointF(to.x(), to.y() - d.y() * kK) : QPointF(to.x() - d.x() * kK, to.y());
    cubicSplit(c1, c2, to, pieces);
  }
};

QPainterPath toPath(const std::vector<Shape>& shapes, double sx, double sy, double ox = 0, double oy = 0) {
  QPainterPath path;
  // Under winding fill a letter's counter stays open only because it runs against its outer ring;
  // wound the same way, it would be filled in.
  path.setFillRule(Qt::WindingFill);
  // The origin is taken off before scaling, so ox and oy are in abstract units.
  auto m = [&](QPointF p) { return QPointF((p.x() - ox) * sx, (p.y() - oy) * sy); };
  for (const Shape& s : shapes) {
    path.moveTo(m(s.start));
    for (const Seg& g : s.segs) {
      if (g.cubic)
        path.cubicTo(m(g.c1), m(g.c2), m(g.p));
      else
        path.lineTo(m(g.p));
    }
    path.closeSubpath();
  }
  return path;
}

// brandMarkParts returns its paths in this order: body, two rectangles, then the legs from the
// last pivot to the first.
std::vector<Shape> markShapes() {
  std::vector<Shape> v;
  // Body: an arch band, outer dome over x 0..1 and y 0..0.55, inner arch down to two feet.
  Shape body{{0, 0.55}, {}};
  body.line(0, 0.45);
  body.quarter({0.5, 0}, false, 4);
  body.quarter({1, 0.45}, true, 4);
  body.line(1, 0.55);
  body.line(0.86, 0.55);
  body.quarter({0.5, 0.14}, false, 4);
  body.quarter({0.14, 0.55}, true, 4);
  // All its points lie at y = 0.55, so this cubic is the flat underside of the left foot.
  body.cubic({0.093, 0.55}, {0.047, 0.55}, {0, 0.55});
  v.push_back(body);
  auto rect = [](double x0, double y0, double x1, double y1) {
    Shape s{{x0, y0}, {}};
    s.line(x1, y0);
    s.line(x1, y1);
    s.line(x0, y1);
    return s;
  };
  v.push_back(rect(0.205, 0.30, 0.285, 0.42));
  v.push_back(rect(0.450, 0.30, 0.530, 0.42));
  // Legs hang from y = kLegTop and curve to the right; right, middle, left.
  struct Leg {
    double px, tx, ty;
  } legs[3] = {{kLegPivots[2].x(), 0.93, 0.70}, {kLegPivots[1].x(), 0.72, 0.85}, {kLegPivots[0].x(), 0.52, 1.0}};
  for (const Leg& l : legs) {
    // w is half the leg's width at the top; the handles use fractions of h, so legs of different
    // length bend alike.
    const double w = 0.045, top = kLegTop, h = l.ty - top;
    Shape s{{l.px - w, top}, {}};
    s.cubic({l.px - w, top + 0.7 * h}, {l.tx - 0.12, l.ty}, {l.tx, l.ty});
    s.line(l.tx + 0.01, l.ty - 0.04);
    s.cubic({l.tx - 0.08, l.ty - 0.05}, {l.px + w, top + 0.5 * h}, {l.px + w, top});
    v.push_back(s);
  }
  return v;
}

std::vector<Shape> wordShapes() {
  std::vector<Shape> v;
  double x = 0;  // advance; every letter is drawn from its own origin
  // Captures x by reference, so it follows the advance: "o" starts at 0.30 and "r" at 0.78. Direct
  // line calls must add x themselves, and x may move only after a letter's last shape.
  auto P = [&](double px, double py) { return QPointF(x + px, py); };
  // t
  {
    Shape s{P(0.04, 0.02), {}};
    auto L = [&](double px, double py) { s.line(x + px, py); };
    L(0.14, 0.02);
    L(0.14, 0.30);
    L(0.25, 0.30);
    L(0.25, 0.40);
    L(0.14, 0.40);
    L(0.14, 0.78);
    s.cubic(P(0.14, 0.87), P(0.18, 0.90), P(0.26, 0.90));
    L(0.26, 1.0);
    s.cubic(P(0.10, 1.0), P(0.04, 0.95), P(0.04, 0.82));
    v.push_back(s);  // the left crossbar is cut flush with the stem
    x += 0.30;
  }
  // o: outer ring and its counter, wound the other way
  {
    Shape o{P(0.21, 0.28), {}};
    o.quarter(P(0.42, 0.64), true, 2);
    o.quarter(P(0.21, 1.0), false, 2);
    o.quarter(P(0.0, 0.64), true, 2);
    o.quarter(P(0.21, 0.28), false, 2);
    v.push_back(o);
    Shape c{P(0.21, 0.38), {}};
    c.quarter(P(0.105, 0.64), true, 2);
    c.quarter(P(0.21, 0.90), false, 2);
    c.quarter(P(0.315, 0.64), true, 2);
    c.quarter(P(0.21, 0.38), false, 2);
    v.push_back(c);
    x += 0.48;
  }
  // r
  {
    Shape s{P(0.0, 0.30), {}};
    s.line(x + 0.10, 0.30);
    s.line(x + 0.10, 0.40);
    s.cubicSplit(P(0.14, 0.32), P(0.20, 0.28), P(0.28, 0.28), 2);
    s.line(x + 0.28, 0.39);
    s.cubicSplit(P(0.16, 0.39), P(0.10, 0.46), P(0.10, 0.60), 2);
    s.line(x + 0.10, 1.0);
    s.line(x + 0.0, 1.0);
    v.push_back(s);
    x += 0.32;
  }
  // v
  {
    Shape s{P(0.0, 0.30), {}};
    s.line(x + 0.11, 0.30);
    s.cubic(P(0.14, 0.48), P(0.17, 0.68), P(0.20, 0.86));
    s.cubicSplit(P(0.23, 0.68), P(0.26, 0.48), P(0.29, 0.30), 2);
    s.line(x + 0.40, 0.30);
    s.cubicSplit(P(0.36, 0.54), P(0.31, 0.80), P(0.26, 1.0), 2);
    s.cubic(P(0.22, 1.0), P(0.18, 1.0), P(0.14, 1.0));
    s.cubic(P(0.09, 0.80), P(0.04, 0.54), P(0.0, 0.30));
    v.push_back(s);
    x += 0.44;
  }
  // a: bowl with its stem, and the bowl's counter
  {
    Shape s{P(0.38, 0.30), {}};
    s.line(x + 0.38, 1.0);
    s.line(x + 0.28, 1.0);
    s.line(x + 0.28, 0.92);
    s.cubicSplit(P(0.24, 0.98), P(0.20, 1.0), P(0.15, 1.0), 2);
    s.quarter(P(0.0, 0.64), true, 2);
    s.quarter(P(0.15, 0.28), false, 2);
    s.cubicSplit(P(0.20, 0.28), P(0.24, 0.31), P(0.28, 0.36), 2);
    s.line(x + 0.28, 0.30);
    v.push_back(s);
    Shape c{P(0.17, 0.38), {}};
    c.quarter(P(0.10, 0.64), true, 1);
    c.quarter(P(0.17, 0.90), false, 1);
    c.quarter(P(0.28, 0.64), true, 1);
    c.quarter(P(0.17, 0.38), false, 1);
    v.push_back(c);
    x += 0.44;
  }
  // n
  {
    Shape s{P(0.0, 0.30), {}};
    s.line(x + 0.10, 0.30);
    s.line(x + 0.10, 0.39);
    s.cubic(P(0.14, 0.32), P(0.20, 0.28), P(0.26, 0.28));
    s.cubic(P(0.34, 0.28), P(0.38, 0.34), P(0.38, 0.48));
    s.line(x + 0.38, 1.0);
    s.line(x + 0.28, 1.0);
    s.line(x + 0.28, 0.50);
    s.cubic(P(0.28, 0.42), P(0.25, 0.38), P(0.21, 0.38));
    s.cubic(P(0.15, 0.38), P(0.10, 0.44), P(0.10, 0.54));
    s.line(x + 0.10, 1.0);
    s.line(x + 0.0, 1.0);
    v.push_back(s);
    x += 0.46;
  }
  // e: an open hook around its bar, closed by one straight cut at the tail
  {
    Shape s{P(0.40, 0.68), {}};
    s.cubicSplit(P(0.40, 0.42), P(0.33, 0.28), P(0.20, 0.28), 2);
    s.quarter(P(0.0, 0.64), true, 2);
    s.quarter(P(0.21, 1.0), false, 2);
    s.cubicSplit(P(0.29, 1.0), P(0.35, 0.97), P(0.39, 0.92), 2);
    s.line(x + 0.35, 0.85);
    s.cubic(P(0.31, 0.88), P(0.26, 0.90), P(0.21, 0.90));
    s.cubic(P(0.14, 0.90), P(0.10, 0.84), P(0.10, 0.72));
    s.line(x + 0.10, 0.68);
    s.cubic(P(0.20, 0.68), P(0.30, 0.68), P(0.40, 0.68));
    v.push_back(s);
    x += 0.40;
  }
  return v;
}

}  // namespace

std::vector<QPainterPath> brandMarkParts(double width, double height) {
  std::vector<QPainterPath> out;
  // Each part is scaled by the full mark size and keeps its offset, so the parts laid over one
  // another form the whole mark.
  for (const Shape& s : markShapes()) out.push_back(toPath({s}, width, height));
  return out;
}

QPainterPath brandMarkPath(double width, double height) { return toPath(markShapes(), width, height); }

QPainterPath brandWordmarkPath(double height) {
  static const auto shapes = wordShapes();
  // Measured once, and declared after shapes because it reads them.
  static const QRectF box = [] {
    double x0 = std::numeric_limits<double>::max(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const Shape& s : shapes) {
      auto take = [&](QPointF p) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
      };
      take(s.start);
      // Only end points are measured, not handles, so a curve bulging past its ends would
      // overshoot the box.
      for (const Seg& g : s.segs) take(g.p);
    }
    // With these letters the box runs from 0.04 to 2.84 across and from 0.02 to 1.0 down.
    return QRectF(x0, y0, x1 - x0, y1 - y0);
  }();
  // Normalised so the outline spans exactly 0..aspect × 0..1 of the height.
  return toPath(shapes, height * kWordmarkAspect / box.width(), height / box.height(), box.x(), box.y());
}

LockupGeometry lockupGeometry(double height) {
  LockupGeometry g;
  // Mark and word share this height, which exceeds the argument: 70 gives 86, with a gap of about
  // 17.3.
  const double x = height * 1.2285714285714286;
  g.markHeight = x;
  g.markWidth = x * kMarkAspect;
  g.gap = x * 0.200938;
  g.wordHeight = x;
  g.wordWidth = x * kWordmarkAspect;
  g.width = g.markWidth + g.gap + g.wordWidth;
  return g;
}

}  // namespace torvane::app::ui
