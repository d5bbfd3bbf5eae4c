// Brand outlines, lockup proportions and the phase functions of the animated marks.
#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/kit/brand_mark_path.h"
#include "app/ui/kit/mark_phases.h"
#include "app/ui/kit/path_walk.h"
#include "app/ui/kit/qo_theme.h"

using namespace torvane::app::ui;
namespace ph = torvane::app::ui::phases;

namespace {

// Checks the brand outlines and the functions behind the animated marks by number alone, without a
// window or an application. count() walks the elements of a painter path, so the outline tests can
// notice a lost or changed segment even where the bounds still agree. The phase tests feed tables
// of times or phases to stateless functions and compare the results within a tolerance. The last
// test takes Qt's own walk along a path as the reference for PathWalk.
struct Counts {
  int shapes = 0, cubics = 0, lines = 0;
};
// Sub-paths and segment kinds of a path (a cubic is three elements).
Counts count(const QPainterPath& p) {
  Counts c;
  QPointF start;
  for (int i = 0; i < p.elementCount(); ++i) {
    const auto e = p.elementAt(i);
    if (e.isMoveTo()) {
      ++c.shapes;
      start = e;
    } else if (e.isLineTo()) {
      // the line closeSubpath adds back to the start is the close, not a segment
      const bool last = i + 1 == p.elementCount() || p.elementAt(i + 1).isMoveTo();
      // A rectangle from addRect has four line elements, the last one back at its start, and so
      // counts as three lines. A line that touches the start in mid-path still counts.
      if (!(last && QPointF(e) == start)) ++c.lines;
    } else if (e.isCurveTo()) {
      // Only the first of a cubic's three elements is of this type; the two data elements that
      // follow match no branch and are passed over.
      ++c.cubics;
    }
  }
  return c;
}

TEST(BrandMarks, MarkPartsAndBounds) {
  const double h = 100, w = h * kMarkAspect;
  auto parts = brandMarkParts(w, h);
  ASSERT_EQ(parts.size(), 6u);
  struct Want {
    int cubics, lines;
  } want[6] = {{17, 3}, {0, 3}, {0, 3}, {2, 1}, {2, 1}, {2, 1}};
  for (int i = 0; i < 6; ++i) {
    Counts c = count(parts[i]);
    EXPECT_EQ(c.shapes, 1) << i;
    EXPECT_EQ(c.cubics, want[i].cubics) << i;
    EXPECT_EQ(c.lines, want[i].lines) << i;
  }
  // The whole mark keeps its six parts as separate sub-paths; uniting them would merge outlines
  // and lower the count.
  EXPECT_EQ(count(brandMarkPath(w, h)).shapes, 6);
  const QRectF b = brandMarkPath(w, h).boundingRect();
  EXPECT_NEAR(b.left(), 0, 1e-9);
  EXPECT_NEAR(b.top(), 0, 1e-9);
  EXPECT_NEAR(b.right(), w, 1e-6);
  EXPECT_NEAR(b.bottom(), h, 1e-6);
  EXPECT_NEAR(parts[0].boundingRect().bottom(), 0.55 * h, 1e-6);
  // Leg tops on one line, each pivot in the middle of its top edge; left leg reaches the bottom.
  const int legOf[3] = {5, 4, 3};
  const double ends[3] = {1.0, 0.85, 0.70};
  for (int i = 0; i < 3; ++i) {
    const QRectF lb = parts[legOf[i]].boundingRect();
    EXPECT_NEAR(lb.top(), kLegTop * h, 1e-6);
    // The first element is the move that opens the leg's outline, so each leg must start on its
    // top edge.
    const QPointF s = parts[legOf[i]].elementAt(0);
    EXPECT_NEAR(s.y(), kLegTop * h, 1e-9);
    EXPECT_NEAR(lb.bottom() / h, ends[i], 0.02) << i;
    // Probes one unit below the top edge, as a point exactly on the outline gives no dependable
    // answer from contains().
    EXPECT_TRUE(parts[legOf[i]].contains(QPointF(kLegPivots[i].x() * w, kLegTop * h + 1))) << i;
  }
  EXPECT_EQ(parts[0].fillRule(), Qt::WindingFill);
}

TEST(BrandMarks, WordmarkShapesAndCounters) {
  const QPainterPath p = brandWordmarkPath(50);
  Counts c = count(p);
  EXPECT_EQ(c.shapes, 9);
  EXPECT_EQ(c.cubics, 56);
  EXPECT_EQ(c.lines, 27);
  const QRectF b = p.boundingRect();
  EXPECT_NEAR(b.left(), 0, 1e-6);
  EXPECT_NEAR(b.top(), 0, 1e-6);
  EXPECT_NEAR(b.width(), 50 * kWordmarkAspect, 1e-6);
  EXPECT_NEAR(b.height(), 50, 1e-6);
  // The letter counters stay open under the non-zero rule: the middle of the "o" is not filled.
  EXPECT_EQ(p.fillRule(), Qt::WindingFill);
  int open = 0;
  for (double x = 0; x < b.width(); x += 0.5)
    if (!p.contains(QPointF(x, 32))) ++open;
  EXPECT_GT(open, 0);
}

TEST(BrandMarks, SizesAndLockup) {
  // Fixes kMarkAspect at 0.890974, the same ratio the brand mark item uses for its implicit width.
  EXPECT_NEAR(44 * kMarkAspect, 39.202856, 1e-6);
  const LockupGeometry g = lockupGeometry(14);
  EXPECT_NEAR(g.markHeight, 17.2, 1e-9);
  EXPECT_NEAR(g.wordHeight, 17.2, 1e-9);
  EXPECT_NEAR(g.gap, 3.4561336, 1e-7);
  // Mark, gap and word stand side by side with nothing added around them; the mark takes 17.2 ×
  // 0.890974, about 15.32, of the width.
  EXPECT_NEAR(g.width, 17.2 * kMarkAspect + 3.4561336 + 17.2 * kWordmarkAspect, 1e-6);
}

// Opacity falls in a straight line from 0.65 at phase 0 to 0.10 at 0.7 and climbs back by phase 1.
// The offset is subtracted and wrapped: phase 0 with offset 0.25 reads as 0.75, which is 0.05 into
// the 0.3 long climb, so 0.10 + 0.55 × 0.05 / 0.3, about 0.192.
TEST(MarkPhases, LiveDotArcs) {
  struct Case {
    double phase, offset, want;
  } cases[] = {
      {0, 0, 0.65},        {0, 0.25, 0.10 + 0.55 * 0.05 / 0.3},
      {0.35, 0, 0.375},    {0.7, 0, 0.10},
      {0.85, 0, 0.375},    {0.25, 0.25, 0.65},
      {0.999999, 0, 0.65},
  };
  for (const Case& c : cases) EXPECT_NEAR(ph::liveDotArcOpacity(c.phase, c.offset), c.want, 1e-4) << c.phase;
}

TEST(MarkPhases, LiveMarkEnvelopeBlinkAndLegs) {
  // The envelope rises over the first 0.7 s, holds 1 until 4.3 s and is back at 0 at 5 s, so the
  // loop joins without a jump.
  struct Env {
    double t, want;
  } env[] = {{0, 0}, {5, 0}, {0.7, 1}, {2.5, 1}, {4.3, 1}, {0.35, 0.5}, {4.65, 0.5}};
  for (const Env& e : env) EXPECT_NEAR(ph::liveMarkEnvelope(e.t), e.want, 1e-6) << e.t;
  // A straight ramp would already be at 0.1 / 0.7, about 0.143; staying below 0.1 shows that the
  // rise starts slowly.
  EXPECT_LT(ph::liveMarkEnvelope(0.1), 0.1);
  EXPECT_NEAR(ph::easeInOut(0.25), 0.1291, 1e-3);

  // One blink lasts from 3.4 s to 3.54 s and is tightest, 0.08, in the middle at 3.47 s. Halfway
  // there, at 3.435 s, the scale is (1 + 0.08) / 2 = 0.54.
  struct Eye {
    double t, want;
  } eyes[] = {{3.47, 0.08}, {3.39, 1}, {3.54, 1}, {3.4, 1}, {3.435, 0.54}, {0, 1}};
  for (const Eye& e : eyes) EXPECT_NEAR(ph::liveMarkEyeScale(e.t), e.want, 1e-6) << e.t;

  EXPECT_NEAR(ph::liveMarkSwell(0), 0, 1e-12);
  EXPECT_NEAR(ph::liveMarkSwell(2.5), 1, 1e-12);
  EXPECT_NEAR(ph::liveMarkSwell(5), 0, 1e-12);
  EXPECT_NEAR(ph::liveMarkLegDegrees(1.25, 0), 5, 1e-9);  // quarter play, full envelope
  EXPECT_NEAR(ph::liveMarkLegDegrees(2.05, 1), 5, 1e-9);  // 0.8 s behind
  EXPECT_NEAR(ph::liveMarkLegDegrees(0, 2), 0, 1e-12);    // envelope 0 at the start
  // Sweeps the full five seconds for the three legs: no mix of swing, delay and envelope may turn
  // a leg past 5 degrees either way.
  for (double t = 0; t <= 5; t += 0.05)
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(ph::liveMarkLegDegrees(t, i)), 5 + 1e-9);
}

// A leg goes from -2.2 degrees and the accent colour at phase 0 to +2.2 degrees and orange at 0.5,
// then back. Each leg runs 0.1222 ahead of the one before it.
TEST(MarkPhases, BrandLiveLegs) {
  const QColor accent = QColor::fromRgba(0xFF8359E5), orange = QColor::fromRgba(kBrandOrange);
  EXPECT_NEAR(ph::qoLegRadians(ph::qoLegPhase(0, 0)) * 180 / M_PI, -2.2, 1e-9);
  EXPECT_EQ(ph::qoLegColor(ph::qoLegPhase(0, 0), accent), accent);
  EXPECT_NEAR(ph::qoLegPhase(0, 1), 0.1222, 1e-4);
  EXPECT_NEAR(ph::qoLegPhase(0, 2), 0.2444, 1e-4);
  EXPECT_NEAR(ph::qoLegRadians(0.5) * 180 / M_PI, 2.2, 1e-9);
  EXPECT_EQ(ph::qoLegColor(0.5, accent), orange);
  EXPECT_EQ(ph::qoLegColor(0.25, accent), blend(accent, orange, 0.5));
  EXPECT_EQ(ph::qoLegColor(0.75, accent), blend(orange, accent, 0.5));
  // 0.95 + 0.2444 = 1.1944, which wraps to 0.1944.
  EXPECT_NEAR(ph::qoLegPhase(0.95, 2), 0.1944, 1e-4);  // wraps
}

TEST(MarkPhases, DashedRingAndTileDots) {
  auto starts = ph::dashedRingStarts();
  ASSERT_EQ(starts.size(), 25u);
  EXPECT_DOUBLE_EQ(starts.front(), 0);
  EXPECT_GT(starts.back() + ph::kDashLength, 2 * M_PI);  // the last dash reaches past the first

  // A dot rises to 1 during the first 0.3 of its turn, is down again at 0.6 and then rests. Each
  // dot starts about 0.1304 after the previous one, so dot 2 is still at 0 when v is 0.
  struct Dot {
    double v;
    int dot;
    double want;
  } dots[] = {{0, 0, 0},
              {0.15, 0, 0.5},
              {0.3, 0, 1},
              {0.45, 0, 0.5},
              {0.6, 0, 0},
              {0.9, 0, 0},
              {0.13043478260869565 + 0.3, 1, 1},
              {0.0, 2, 0},
              {0.2608695652173913 + 0.15, 2, 0.5}};
  for (const Dot& d : dots) EXPECT_NEAR(ph::roomDotLift(d.v, d.dot), d.want, 1e-9) << d.v << " " << d.dot;
}

TEST(MarkPhases, OrbitCometWrapsWithoutGap) {
  const double L = 240;
  for (double progress : {0.0, 0.01, 0.2, 0.5, 0.999}) {
    auto pieces = ph::orbitComet(progress, L);
    double covered = 0;
    for (const auto& s : pieces) {
      EXPECT_GE(s.from, 0);
      EXPECT_LE(s.to, L + 1e-9);
      // A piece split at the start of the outline must not leave an empty half behind.
      EXPECT_LT(s.from, s.to);
      covered += s.to - s.from;
    }
    // The lengths add up to 0.35 × 240 = 84 at each position, so wrapping neither drops nor
    // doubles a stretch.
    EXPECT_NEAR(covered, 0.35 * L, 1e-6) << progress;
  }
  // Head just past the start: the newest piece runs from the start to the head and goes on
  // behind the start from the end of the outline.
  auto pieces = ph::orbitComet(0.01, L);
  // The comet has 24 slices of 84 / 24 = 3.5. With the head at 0.01 × 240 = 2.4 the newest slice
  // reaches back to -1.1, so it is split into 238.9 to 240 and 0 to 2.4, both at full opacity,
  // which makes 25 pieces.
  ASSERT_EQ(pieces.size(), 25u);
  EXPECT_DOUBLE_EQ(pieces[0].opacity, 1.0);
  EXPECT_DOUBLE_EQ(pieces[1].opacity, 1.0);
  EXPECT_NEAR(pieces[0].to, L, 1e-9);
  EXPECT_NEAR(pieces[1].from, 0, 1e-9);
  EXPECT_NEAR(pieces[1].to, 2.4, 1e-9);
  EXPECT_NEAR(pieces[2].to, pieces[0].from, 1e-9);
  // Slice 23, the oldest, keeps (1 - 23/24) squared, about 0.0017.
  EXPECT_NEAR(pieces.back().opacity, std::pow(1 - 23 / 24.0, 2), 1e-12);
}

// The table walk lands where Qt's own (slow) walk does, along lines, corner arcs, a whole
// circle and across the move between two sub-paths, and clamps outside the path.
TEST(PathWalk, PointsAtLengthsMatchQtsWalk) {
  QPainterPath bubble;
  bubble.moveTo(13, 0);
  bubble.lineTo(27, 0);
  bubble.arcTo(QRectF(14, 0, 26, 26), 90, -90);
  bubble.lineTo(40, 27);
  bubble.arcTo(QRectF(14, 14, 26, 26), 0, -90);
  bubble.lineTo(6, 40);
  bubble.arcTo(QRectF(0, 28, 12, 12), 270, -90);
  bubble.lineTo(0, 13);
  bubble.arcTo(QRectF(0, 0, 26, 26), 180, -90);
  bubble.closeSubpath();
  QPainterPath circle;
  circle.addEllipse(QPointF(20, 20), 15, 15);
  // The outlines are 30 and 32 long and the move between them adds nothing, so L is 62 and a walk
  // past 30 jumps from (0, 0) to (30, 30).
  QPainterPath two;
  two.addRect(0, 0, 10, 5);
  two.addRect(30, 30, 8, 8);
  const struct {
    const char* name;
    QPainterPath path;
  } cases[] = {{"bubble", bubble}, {"circle", circle}, {"two rectangles", two}};
  for (const auto& c : cases) {
    const PathWalk walk(c.path);
    const double L = c.path.length();
    EXPECT_DOUBLE_EQ(walk.length(), L) << c.name;
    for (double s = 0.013; s < L; s += 0.37) {
      // Qt finds points by percent only, so the length is converted first.
      const QPointF want = c.path.pointAtPercent(c.path.percentAtLength(s));
      const QPointF got = walk.pointAt(s);
      EXPECT_LT(QLineF(want, got).length(), 0.03)
          << c.name << " at " << s << ": " << got.x() << "," << got.y() << " want " << want.x() << "," << want.y();
    }
    EXPECT_LT(QLineF(walk.pointAt(-5), c.path.pointAtPercent(0)).length(), 1e-9) << c.name;
    EXPECT_LT(QLineF(walk.pointAt(L + 5), c.path.pointAtPercent(1)).length(), 1e-9) << c.name;
  }
}

}  // namespace
