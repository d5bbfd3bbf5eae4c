#pragma once
// The phase functions of the animated marks: what each frame draws at a given time.
#include <QColor>
#include <vector>

namespace torvane::app::ui::phases {

// The standard ease-in-out curve (cubic Bézier through (0.42, 0) and (0.58, 1)) at x in 0..1.
double easeInOut(double x);
// x modulo 1 in 0..1.
double wrap01(double x);

// Live dot: opacity of an arc with the given phase offset at `phase`.
double liveDotArcOpacity(double phase, double offset);

// Live mark, t seconds into a play of T seconds.
double liveMarkEnvelope(double t, double T = 5.0);
double liveMarkSwell(double t, double T = 5.0);
// Angle of leg i (0..2) in degrees.
double liveMarkLegDegrees(double t, int leg, double T = 5.0);
// Vertical scale of the eyes.
double liveMarkEyeScale(double t);

// The brand mark's live form at phase t (0..1) of its 1.8 s period; leg 0 is the left leg.
double qoLegPhase(double t, int leg);
double qoLegRadians(double p);
QColor qoLegColor(double p, const QColor& accent);

// Start angles (radians) of the dashed ring's dashes.
std::vector<double> dashedRingStarts();
inline constexpr double kDashLength = 0.16;

// Room tile dots: lift 0..1 of dot i at wave value v.
double roomDotLift(double v, int dot);

// A stretch [from, to) along an outline of length L, already split at the outline's start.
struct Stretch {
  double from, to, opacity;
};
// The comet's 24 pieces for a head at progress × L, tail 35 % of L.
std::vector<Stretch> orbitComet(double progress, double length);

}  // namespace torvane::app::ui::phases
